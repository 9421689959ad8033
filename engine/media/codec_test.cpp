// The decode/encode pump: the status each step answers over a small clip made here, and the
// engine's messages for the steps that fail.
#include "engine/media/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/media/media_info.h"
#include "engine/media/testing/clip_maker.h"

namespace zezido::media {
namespace {

constexpr int kFrames = 10;

// A clip whose decoder holds frames back (B-frames), so that draining matters.
testing::ClipSpec delayedClip() {
  testing::VideoTrackSpec video;
  video.frameCount = kFrames;
  video.bFrames = 2;
  video.keyFrameInterval = 5;
  return testing::ClipSpec{"mp4", {video}, {}};
}

// Every packet of the clip's one track, in file order.
std::vector<PacketPtr> packetsOf(MemoryInput& input) {
  std::vector<PacketPtr> packets;
  PacketPtr packet = makePacket();
  while (readPacket(input, packet.get())) {
    PacketPtr kept = makePacket();
    av_packet_move_ref(kept.get(), packet.get());
    packets.push_back(std::move(kept));
  }
  return packets;
}

std::string statusName(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kFrame:
      return "kFrame";
    case DecodeStatus::kNeedsInput:
      return "kNeedsInput";
    case DecodeStatus::kEnded:
      return "kEnded";
  }
  return "?";
}

// What a decoder step sees: the decoder, the clip's packets and a frame to receive into.
struct DecoderRun {
  Decoder& decoder;
  const std::vector<PacketPtr>& packets;
  AVFrame* frame;
  int frames = 0;  // frames received so far

  // Receives until the decoder answers something other than kFrame; returns that answer.
  DecodeStatus receiveAll() {
    for (;;) {
      const DecodeStatus status = decoder.receiveFrame(frame);
      if (status != DecodeStatus::kFrame) return status;
      ++frames;
    }
  }
  // Sends every packet, receiving after each; returns the last answer.
  DecodeStatus sendAll() {
    DecodeStatus status = DecodeStatus::kNeedsInput;
    for (const PacketPtr& packet : packets) {
      EXPECT_TRUE(decoder.sendPacket(packet.get()));
      status = receiveAll();
    }
    return status;
  }
  DecodeStatus drain() {
    EXPECT_TRUE(decoder.sendPacket(nullptr));
    return receiveAll();
  }
};

struct DecoderCase {
  const char* name;
  std::function<DecodeStatus(DecoderRun&)> steps;  // the steps; answers the last status
  DecodeStatus expected;
  int expectedFrames;  // frames received over all steps
};

TEST(DecodePump, AnswersAStatusPerStep) {
  const testing::ClipSpec spec = delayedClip();
  if (!testing::encodersAvailable(spec)) GTEST_SKIP() << "libx264 missing";
  const SharedBytes clip = shareBytes(testing::makeClip(spec));

  const DecoderCase cases[] = {
      {"nothing sent yet", [](DecoderRun& run) { return run.decoder.receiveFrame(run.frame); },
       DecodeStatus::kNeedsInput, 0},
      {"every packet sent, not drained: frames held back",
       [](DecoderRun& run) { return run.sendAll(); }, DecodeStatus::kNeedsInput, -1},
      {"drained: every frame, then the end",
       [](DecoderRun& run) {
         run.sendAll();
         return run.drain();
       },
       DecodeStatus::kEnded, kFrames},
      {"asked again after the end",
       [](DecoderRun& run) {
         run.sendAll();
         run.drain();
         return run.decoder.receiveFrame(run.frame);
       },
       DecodeStatus::kEnded, kFrames},
      {"a packet after the end is accepted and gives nothing",
       [](DecoderRun& run) {
         run.sendAll();
         run.drain();
         EXPECT_TRUE(run.decoder.sendPacket(run.packets.front().get()));
         return run.receiveAll();
       },
       DecodeStatus::kEnded, kFrames},
      {"flushed after the end: decoding starts again",
       [](DecoderRun& run) {
         run.sendAll();
         run.drain();
         run.decoder.flush();
         EXPECT_EQ(run.decoder.receiveFrame(run.frame), DecodeStatus::kNeedsInput);
         run.sendAll();
         return run.drain();
       },
       DecodeStatus::kEnded, 2 * kFrames},
  };
  for (const DecoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<MemoryInput> input = openMedia(clip, "unsupported");
    const std::vector<PacketPtr> packets = packetsOf(*input);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
    Decoder decoder(input->context()->streams[0], "no decoder", 1);
    FramePtr frame = makeFrame();
    DecoderRun run{decoder, packets, frame.get()};
    EXPECT_EQ(statusName(c.steps(run)), statusName(c.expected));
    if (c.expectedFrames >= 0) {
      EXPECT_EQ(run.frames, c.expectedFrames);
    } else {
      EXPECT_LT(run.frames, kFrames);  // B-frames: the decoder holds the last ones back
    }
  }
}

// An AAC encoder (fixed frame size) for the encoder's statuses.
Encoder openAac() {
  return Encoder("aac", GlobalHeader::kNotWanted, [](AVCodecContext* context) {
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = 48000;
    av_channel_layout_default(&context->ch_layout, 1);
    context->time_base = AVRational{1, 48000};
  });
}

FramePtr silence(const Encoder& encoder, int samples, std::int64_t pts) {
  FramePtr frame = makeFrame();
  frame->format = encoder.context()->sample_fmt;
  frame->sample_rate = encoder.context()->sample_rate;
  frame->nb_samples = samples;
  frame->pts = pts;
  av_channel_layout_copy(&frame->ch_layout, &encoder.context()->ch_layout);
  if (av_frame_get_buffer(frame.get(), 0) < 0) fail("Out of memory.");
  av_samples_set_silence(frame->extended_data, 0, samples, 1, AV_SAMPLE_FMT_FLTP);
  return frame;
}

TEST(EncodePump, AnswersAStatusPerStep) {
  Encoder encoder = openAac();
  const int frameSize = encoder.context()->frame_size;
  ASSERT_GT(frameSize, 0);
  PacketPtr packet = makePacket();
  EXPECT_EQ(statusName(encoder.receivePacket(packet.get())), "kNeedsInput");  // nothing sent

  int packets = 0;
  DecodeStatus last = DecodeStatus::kNeedsInput;
  const auto receiveAll = [&] {
    while ((last = encoder.receivePacket(packet.get())) == DecodeStatus::kFrame) ++packets;
  };
  for (int i = 0; i < 4; ++i) {
    encoder.sendFrame(silence(encoder, frameSize, static_cast<std::int64_t>(i) * frameSize).get());
    receiveAll();
    EXPECT_EQ(statusName(last), "kNeedsInput");
  }
  EXPECT_LT(packets, 4);  // the AAC encoder holds frames back (its priming delay)
  encoder.sendFrame(nullptr);
  receiveAll();
  EXPECT_EQ(statusName(last), "kEnded");
  EXPECT_GE(packets, 4);
  EXPECT_EQ(statusName(encoder.receivePacket(packet.get())), "kEnded");  // asked again
  encoder.sendFrame(nullptr);  // draining twice is not a failure
}

TEST(CodecPump, FailingStepsCarryTheEngineMessages) {
  // A stream no decoder reads: the caller's message.
  OutputFormatPtr format(avformat_alloc_context());
  AVStream* stream = avformat_new_stream(format.get(), nullptr);
  ASSERT_NE(stream, nullptr);
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_NONE;
  try {
    Decoder unused(stream, "Nothing decodes this.");
    ADD_FAILURE() << "a decoder opened";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.message(), "Nothing decodes this.");
  }

  // An encoder refusing a frame (more samples than its frame size): the output side's message.
  Encoder encoder = openAac();
  try {
    encoder.sendFrame(silence(encoder, encoder.context()->frame_size * 2, 0).get());
    ADD_FAILURE() << "the encoder took the frame";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.message(), kNoOutputMessage);
    EXPECT_FALSE(error.isAbort());
  }
}

}  // namespace
}  // namespace zezido::media
