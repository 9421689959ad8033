/*
 * Tests the MP4 box reader and the spatial-audio repair on files built byte by byte in memory. It
 * also tests them on an FFmpeg-encoded clip that phoneRecording patches into the phone layout. The
 * rewrite table compares every byte before and after, so a rewrite that moved or resized anything
 * fails it. The end-to-end test skips when the clip's encoders are missing.
 */
#include "engine/still/spatial_audio.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/media/testing/clip_maker.h"

namespace zezido::still {
namespace {

// Writes the low `bytes` bytes of `value` most significant first, e.g. 16 in 4 bytes gives 00 00
// 00 10.
void appendBe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// How a box states its size: a 32-bit size, size 1 followed by a 64-bit size, or size 0 for "to
// the end of the parent".
enum class SizeForm { kPlain, kLarge, kToEnd };

Bytes box(std::string_view type, const Bytes& payload, SizeForm form = SizeForm::kPlain) {
  Bytes out;
  if (form == SizeForm::kLarge) {
    appendBe(out, 1, 4);
    out.insert(out.end(), type.begin(), type.end());
    appendBe(out, 16 + payload.size(), 8);
  } else {
    appendBe(out, form == SizeForm::kToEnd ? 0 : 8 + payload.size(), 4);
    out.insert(out.end(), type.begin(), type.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A track header: version 0 (84 bytes of content) or 1 (96 bytes), flags byte 3 = `flags`.
Bytes tkhd(std::uint32_t trackId, std::uint16_t group, int version = 0, std::uint8_t flags = 0) {
  // Track ID and alternate group are written big-endian at the version's offsets; every other
  // field stays zero, so the enabled bit starts cleared.
  Bytes content(version == 0 ? 84 : 96, 0);
  content[0] = static_cast<std::uint8_t>(version);
  content[3] = flags;
  const std::size_t idAt = version == 0 ? 12 : 20;
  const std::size_t groupAt = version == 0 ? 34 : 42;
  for (int i = 0; i < 4; ++i) content[idAt + i] = static_cast<std::uint8_t>(trackId >> (24 - 8 * i));
  content[groupAt] = static_cast<std::uint8_t>(group >> 8);
  content[groupAt + 1] = static_cast<std::uint8_t>(group);
  return box("tkhd", content);
}

// The tkhd sits between an edts and an mdia box, so the reader has to search the trak's children
// rather than take the first one.
Bytes trak(const Bytes& header) { return box("trak", concat({box("edts", Bytes(4, 0)), header, box("mdia", Bytes(12, 7))})); }

// mdat comes before moov, so moov's offset shifts with mdat's size form, and moov is last, which
// lets it take the size-0 form.
Bytes movie(std::initializer_list<Bytes> traks, SizeForm moovForm = SizeForm::kPlain, SizeForm mdatForm = SizeForm::kPlain) {
  Bytes payload = box("mvhd", Bytes(100, 0));
  for (const Bytes& t : traks) payload.insert(payload.end(), t.begin(), t.end());
  return concat({box("ftyp", bytesFromString("isom\0\0\0\0isom")), box("mdat", Bytes(40, 0xAB), mdatForm),
                 box("moov", payload, moovForm)});
}

TEST(IterateBoxes, SizesAndStops) {
  const Bytes bytes = concat({box("ftyp", Bytes(8, 0)), box("mdat", Bytes(20, 1), SizeForm::kLarge),
                              box("free", Bytes(5, 2), SizeForm::kToEnd)});
  const std::vector<Box> boxes = iterateBoxes(bytes, 0, bytes.size());
  ASSERT_EQ(boxes.size(), 3u);
  // ftyp: 8-byte header plus 8 bytes ends at 16; mdat: a 16-byte header from 16 gives content 32
  // and end 16 + 36 = 52; free: content 52 + 8 = 60, running to the buffer end at 65.
  EXPECT_EQ(boxes[0], (Box{"ftyp", 0, 8, 16}));
  EXPECT_EQ(boxes[1], (Box{"mdat", 16, 32, 52}));
  EXPECT_EQ(boxes[2], (Box{"free", 52, 60, 65}));  // size 0: to the end of the parent

  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t boxes;
  };
  const Case cases[] = {
      {"size below the header", concat({box("ftyp", Bytes(8, 0)), Bytes{0, 0, 0, 4, 'b', 'a', 'd', '!', 0, 0}}), 1},
      {"size beyond the parent", concat({box("ftyp", Bytes(8, 0)), Bytes{0, 0, 1, 0, 'b', 'i', 'g', '!'}}), 1},
      {"64-bit size cut off", concat({box("ftyp", Bytes(8, 0)), Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}), 1},
      {"64-bit size above 2^53",
       concat({Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0x20, 0, 0, 0, 0, 0, 1}, Bytes(16, 0)}), 0},
      {"fewer than 8 bytes left", concat({box("ftyp", Bytes(8, 0)), Bytes{0, 0, 0, 8, 'x'}}), 1},
  };
  // Each broken header ends iteration after the boxes before it; in the 2^53 case the size field
  // holds 0x0020000000000001, that is 2^53 + 1, so not even the first box is returned.
  for (const Case& c : cases) EXPECT_EQ(iterateBoxes(c.bytes, 0, c.bytes.size()).size(), c.boxes) << c.name;
}

TEST(RewriteSpatialAudioTracks, Table) {
  struct Case {
    const char* name;
    Bytes file;
    bool rewritten;
  };
  const Case cases[] = {
      {"shared non-zero group", movie({trak(tkhd(1, 0)), trak(tkhd(2, 1)), trak(tkhd(3, 1))}), true},
      {"version 1 headers", movie({trak(tkhd(1, 0, 1)), trak(tkhd(2, 5, 1)), trak(tkhd(3, 5, 1))}), true},
      {"moov of size 0 and 64-bit mdat",
       movie({trak(tkhd(1, 0)), trak(tkhd(2, 1)), trak(tkhd(3, 1))}, SizeForm::kToEnd, SizeForm::kLarge), true},
      {"group 0", movie({trak(tkhd(1, 0)), trak(tkhd(2, 0)), trak(tkhd(3, 0))}), false},
      {"different groups", movie({trak(tkhd(1, 0)), trak(tkhd(2, 1)), trak(tkhd(3, 2))}), false},
      {"duplicate track ID", movie({trak(tkhd(2, 1)), trak(tkhd(2, 1)), trak(tkhd(3, 1))}), false},
      {"missing track", movie({trak(tkhd(1, 0)), trak(tkhd(2, 1))}), false},
      {"truncated header", movie({trak(tkhd(2, 1)), trak(box("tkhd", Bytes(30, 0)))}), false},
      {"unknown header version", movie({trak(tkhd(2, 1)), trak(tkhd(3, 1, 2))}), false},
  };
  for (const Case& c : cases) {
    // Track 2 plays the spatial track and track 3 the stereo one; a duplicate ID, a 30-byte tkhd
    // too short to hold the group, and version 2 all make the rewrite decline.
    const std::optional<Bytes> result = rewriteSpatialAudioTracks(c.file, 2, 3);
    ASSERT_EQ(result.has_value(), c.rewritten) << c.name;
    if (!result) continue;
    // Exactly two changes: the spatial track's box type and the stereo track's enabled flag.
    const std::uint32_t wanted[] = {2, 3};
    // Offsets come from the original file, which holds for the result only because the rewrite
    // keeps every byte's position, as the size check below requires.
    const auto before = readTrackHeaders(c.file, wanted);
    const Box& spatial = before.at(2).trak;
    const std::uint64_t flagsAt = before.at(3).flagsOffset;
    ASSERT_EQ(result->size(), c.file.size());
    for (std::size_t i = 0; i < c.file.size(); ++i) {
      // Bytes 4 to 7 of the trak box are its type field, the only bytes besides the flags byte
      // allowed to change.
      if (i >= spatial.start + 4 && i < spatial.start + 8) continue;
      if (i == flagsAt) continue;
      ASSERT_EQ((*result)[i], c.file[i]) << c.name << " offset " << i;
    }
    EXPECT_EQ(asText(ByteView(*result).subspan(spatial.start + 4, 4)), "free") << c.name;
    // The stereo tkhd was built with flags 0, so setting bit 0 alone gives exactly 1.
    EXPECT_EQ((*result)[flagsAt], 1) << c.name;
    // Readers now see one track fewer.
    EXPECT_EQ(readTrackHeaders(*result, wanted).size(), 1u) << c.name;
  }
}

// A real recording layout: one video and two AAC tracks written by FFmpeg, then the second audio
// track's sample entry renamed "apac" and both audio tracks put in alternate group `group`.
Bytes phoneRecording(std::uint16_t group) {
  using namespace media::testing;
  ClipSpec spec{.muxer = "mp4", .video = {VideoTrackSpec{.width = 64, .height = 48, .frameCount = 5}},
                .audio = {AudioTrackSpec{.seconds = 0.2}, AudioTrackSpec{.seconds = 0.2}}};
  // An empty result makes the caller skip: no encoders, or a layout this patching does not expect.
  if (!encodersAvailable(spec)) return {};
  Bytes bytes = makeClip(spec);
  const std::uint32_t ids[] = {2, 3};
  const auto headers = readTrackHeaders(bytes, ids);
  if (headers.size() != 2) return {};
  for (const auto& [id, header] : headers) {
    // flagsOffset points at flags byte 3, so flagsOffset - 3 is the version byte; the group is 34
    // bytes on for version 0 and 42 for version 1, as in tkhd above.
    const std::uint64_t groupAt = header.flagsOffset - 3 + (bytes[header.flagsOffset - 3] == 0 ? 34 : 42);
    bytes[groupAt] = static_cast<std::uint8_t>(group >> 8);
    bytes[groupAt + 1] = static_cast<std::uint8_t>(group);
  }
  // Track 3 becomes the spatial one: the first "mp4a" inside its trak is taken as its sample entry
  // type and renamed in place, so no size changes.
  const Box& spatial = headers.at(3).trak;
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(spatial.start);
  const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(spatial.end);
  const std::string_view entry = "mp4a";
  const auto found = std::search(begin, end, entry.begin(), entry.end());
  if (found == end) return {};
  std::copy_n("apac", 4, found);
  return bytes;
}

TEST(DisableSpatialAudioTrack, RepairsOnlyTheKnownLayout) {
  const Bytes grouped = phoneRecording(1);
  if (grouped.empty()) GTEST_SKIP() << "no H.264/AAC encoders here";
  const SharedBytes groupedBytes = shareBytes(Bytes(grouped));

  const SpatialAudioRepair repaired = disableSpatialAudioTrack({"IMG_0001.MOV", "", groupedBytes, 1234});
  ASSERT_TRUE(repaired.repaired);
  EXPECT_EQ(repaired.file.name, "IMG_0001.MOV");
  EXPECT_EQ(repaired.file.mimeType, "video/mp4");  // the container's type: the file had none
  EXPECT_EQ(repaired.file.lastModifiedMs, 1234);
  // A repair yields a new buffer rather than patching the shared input.
  EXPECT_NE(repaired.file.bytes, groupedBytes);
  const std::uint32_t ids[] = {2, 3};
  // The spatial trak is now a free box, so only track 3 is found.
  EXPECT_EQ(readTrackHeaders(*repaired.file.bytes, ids).size(), 1u);

  struct Case {
    const char* name;
    MediaFile file;
  };
  // The webm case shares the repairable bytes, so only its name and MIME type keep it out;
  // unrepaired results must hand back the very same buffer.
  const Case unchanged[] = {
      {"not a movie name or type", {"clip.webm", "video/webm", groupedBytes, 0}},
      {"group 0", {"clip.mp4", "video/mp4", shareBytes(phoneRecording(0)), 0}},
      {"not a media file", {"clip.mov", "", shareBytes(bytesFromString("not a movie at all")), 0}},
  };
  for (const Case& c : unchanged) {
    const SpatialAudioRepair result = disableSpatialAudioTrack(c.file);
    EXPECT_FALSE(result.repaired) << c.name;
    EXPECT_EQ(result.file.bytes, c.file.bytes) << c.name;
  }
  // The MIME type alone is enough to consider a file.
  EXPECT_TRUE(disableSpatialAudioTrack({"recording", "video/quicktime", groupedBytes, 0}).repaired);
}

}  // namespace
}  // namespace zezido::still
