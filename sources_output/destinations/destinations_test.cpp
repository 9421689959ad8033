/*
 * Checks the destination defaults, the policy words, the dialog's pending-then-save flow and the
 * JSON the page receives. The dialog test walks one DestinationState through open, pick, failure,
 * save, reopen and close. After each step it asserts that the chosen values change only on save.
 * The JSON test reads the line with no dialog, then with the dialog open and an error shown, then
 * after saving with a save marked as running.
 */
#include "sources_output/destinations/destinations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zezido::destinations {
namespace {

// The two folders have distinct tokens and labels, so equality checks tell which folder ended up
// pending or chosen.
const Destination kFolderA{DestinationKind::kDesktop, "token-a", "/home/ann/A"};
const Destination kFolderB{DestinationKind::kDesktop, "token-b", "/home/ann/B"};

TEST(DestinationsTest, StartsAsDownloadWithKeepBoth) {
  const DestinationState state;
  EXPECT_EQ(state.chosen.kind, DestinationKind::kDownload);
  EXPECT_EQ(state.conflict, ConflictPolicy::kKeepBoth);
  // Zero and one both give the single-file label; only two or more give the ZIP label.
  EXPECT_EQ(downloadLabel(0), "Download file");
  EXPECT_EQ(downloadLabel(1), "Download file");
  EXPECT_EQ(downloadLabel(2), "Download a ZIP");
  EXPECT_EQ(parseConflictPolicy("skip"), ConflictPolicy::kSkip);
  EXPECT_EQ(parseConflictPolicy("keep-both"), ConflictPolicy::kKeepBoth);
  // Only the exact words parse; an unknown word or an empty string gives nullopt.
  EXPECT_EQ(parseConflictPolicy("replace"), std::nullopt);
  EXPECT_EQ(parseConflictPolicy(""), std::nullopt);
}

TEST(DestinationsTest, TheDialogEditsPendingChoicesUntilSaved) {
  DestinationState state;
  ASSERT_TRUE(openDialog(state, "destination-line"));
  // The second open fails, so the dialog keeps "destination-line" as its opener.
  EXPECT_FALSE(openDialog(state, "again"));
  ASSERT_TRUE(beginFolderPick(state));
  ASSERT_TRUE(folderPicked(state, kFolderA));
  ASSERT_TRUE(setPendingConflict(state, ConflictPolicy::kSkip));
  // The picked folder and the skip policy stay in the dialog until saveDialog copies them.
  EXPECT_EQ(state.chosen.kind, DestinationKind::kDownload) << "nothing chosen before Save";

  // A cancelled picker changes nothing and shows no error; a failed one shows the error, which the
  // next attempt clears.
  EXPECT_FALSE(folderPicked(state, std::nullopt));
  // The cancelled pick left folder A pending.
  EXPECT_EQ(state.dialog->pending, kFolderA);
  EXPECT_TRUE(state.dialog->error.empty());
  ASSERT_TRUE(folderPickFailed(state));
  EXPECT_EQ(state.dialog->error, "Could not open the folder picker. Try again.");
  ASSERT_TRUE(beginFolderPick(state));
  EXPECT_TRUE(state.dialog->error.empty());

  // Saving copies folder A and skip into the chosen fields, then closes the dialog.
  ASSERT_TRUE(saveDialog(state));
  EXPECT_FALSE(state.dialog);
  EXPECT_EQ(state.chosen, kFolderA);
  EXPECT_EQ(state.conflict, ConflictPolicy::kSkip);

  // Reopening copies the chosen values; Download keeps the pending policy; closing drops it all.
  ASSERT_TRUE(openDialog(state, "export-button"));
  EXPECT_EQ(state.dialog->pending, kFolderA);
  // Switching to download resets the pending destination but keeps the skip policy that was copied
  // from the saved state.
  ASSERT_TRUE(choosePendingDownload(state));
  EXPECT_EQ(state.dialog->pendingConflict, ConflictPolicy::kSkip);
  ASSERT_TRUE(folderPicked(state, kFolderB));
  // Closing drops folder B, so folder A stays chosen.
  ASSERT_TRUE(closeDialog(state));
  EXPECT_EQ(state.chosen, kFolderA);

  // A picker answer that arrives after the dialog closed is dropped.
  EXPECT_FALSE(folderPicked(state, kFolderB));
  EXPECT_EQ(state.chosen, kFolderA);
}

TEST(DestinationsTest, LineAndDialogDataForThePage) {
  DestinationState state;
  // Three outputs with download chosen put the ZIP label on the button.
  nlohmann::json line = destinationJson(state, 3, true, false);
  EXPECT_EQ(line["buttonText"], "Download a ZIP");
  EXPECT_EQ(line["ariaLabel"], "Destination: Download a ZIP");
  EXPECT_EQ(line["folderChosen"], false);
  EXPECT_EQ(line["disabled"], false);
  EXPECT_TRUE(line["dialog"].is_null());
  // With folderAllowed false the line is hidden, and disabled true shows through even though no
  // save is running.
  EXPECT_EQ(destinationJson(state, 1, false, true)["shown"], false);
  EXPECT_EQ(destinationJson(state, 1, false, true)["disabled"], true);

  openDialog(state, "line");
  folderPicked(state, kFolderA);
  // A folder is picked, then a later pick fails, so folder A stays pending alongside the error
  // text.
  folderPickFailed(state);
  line = destinationJson(state, 1, true, false);
  const nlohmann::json& dialog = line["dialog"];
  EXPECT_EQ(dialog["title"], "Export destination");
  EXPECT_EQ(dialog["sourceLine"], "Choose where Zezido saves exports.");
  EXPECT_EQ(dialog["groupLabel"], "Destination options");
  EXPECT_EQ(dialog["chooseFolderLabel"], "Choose folder…");
  EXPECT_EQ(dialog["conflictLabel"], "If a name exists");
  EXPECT_EQ(dialog["folderPressed"], true);
  EXPECT_EQ(dialog["downloadPressed"], false);
  EXPECT_EQ(dialog["folderLabel"], "/home/ann/A");
  // Index 1 is the skip option, which comes after keep-both.
  EXPECT_EQ(dialog["conflictOptions"][1]["label"], "Skip existing files");
  EXPECT_EQ(dialog["error"], "Could not open the folder picker. Try again.");

  saveDialog(state);
  // saving is set by hand to show that it disables the line even though disabled is passed as
  // false.
  state.saving = true;
  line = destinationJson(state, 1, true, false);
  EXPECT_EQ(line["buttonText"], "/home/ann/A");
  EXPECT_EQ(line["ariaLabel"], "Destination: /home/ann/A");
  EXPECT_EQ(line["disabled"], true) << "disabled while saving";
  // The chosen folder serializes with its token and label because its kind is desktop.
  EXPECT_EQ(line["chosen"],
            (nlohmann::json{{"kind", "desktop"}, {"token", "token-a"}, {"label", "/home/ann/A"}}));
}

}  // namespace
}  // namespace zezido::destinations
