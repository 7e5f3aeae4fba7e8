// SPDX-License-Identifier: MIT
// The microphone FIFO end to end with its real reader: PulseAudio's
// module-pipe-source in a private daemon creates and reads the FIFO, the relay
// (--mic-fifo, a 1000 Hz capture tone) feeds it, parecord records the source.
#include <sys/stat.h>

#include <cmath>

#include "external_tools.h"
#include "pulse_daemon.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;

// Checks that a PulseAudio source fed through the microphone FIFO records the tone the host engine
// captures, whatever the rate, sample format or channel count of the capture. For each setup the
// daemon starts first, because its pipe source creates the FIFO. The relay then connects to it,
// parecord writes a WAV file, and the format, length, pitch and level of that file are checked.
struct Capture {
    const char* name;
    std::map<std::string, std::string> env;  // the host engine's capture settings
};

TEST(FifoProcess, PipeSourceRecordsTheToneWhateverTheCaptureFormat) {
    // A missing parecord fails the test instead of skipping it, and so does a missing sox, whose
    // helpers then return no value.
    const std::string parecord = find_program("parecord");
    ASSERT_FALSE(parecord.empty()) << "parecord is not installed";
    const std::vector<Capture> captures = {
        {"48000 Hz float stereo", {}},
        {"44100 Hz", {{"AAUDIO_HOST_CAPTURE_RATE", "44100"}}},
        {"16-bit mono", {{"AAUDIO_HOST_CAPTURE_FORMAT", "i16"}, {"AAUDIO_HOST_CAPTURE_CHANNELS", "1"}}},
    };
    for (const Capture& k : captures) {
        SCOPED_TRACE(k.name);
        test_support::TempDir dir;
        const std::string fifo = dir.file("mic.fifo");
        test_support::PulseDaemon pulse({
            .loads = {"module-pipe-source source_name=relay_mic file=" + fifo + " format=s16le rate=48000 channels=1"},
            .log_level = "info",
            .log_meta = false,
            .disallow_exit = true,
            .write_daemon_conf = false,
            .host_engine = false,
        });
        std::string why;
        ASSERT_TRUE(pulse.start(&why)) << why;
        struct stat st;
        ASSERT_EQ(stat(fifo.c_str(), &st), 0) << "the pipe source did not create the FIFO";
        ASSERT_TRUE(S_ISFIFO(st.st_mode));

        std::map<std::string, std::string> env = k.env;
        env["AAUDIO_HOST_CAPTURE"] = "tone:1000";
        Relay relay{RelayOptions{{"--log", "--mic-fifo", fifo}, env, false}};
        ASSERT_TRUE(relay.started()) << relay.log();
        ASSERT_TRUE(relay.wait_log("mic-fifo: reader connected on " + fifo + " (s16le 48000 Hz mono)")) << relay.log();
        ASSERT_TRUE(relay.wait_log("mic start (mic-fifo wants it, 1 consumer(s))")) << relay.log();

        const std::string wav = dir.file("recorded.wav");
        test_support::Process rec;
        ASSERT_TRUE(rec.start({parecord, "--device=relay_mic", "--file-format=wav", "--format=s16le", "--rate=48000",
                               "--channels=1", wav},
                              pulse.client_env(), pulse.logs_dir()));
        // Two seconds of audio in the file (44-byte header, 2 bytes a sample).
        const off_t want_bytes = 44 + 2 * 48000 * 2;
        // The file must reach 192044 bytes: the header and 96000 samples. The sample count checked
        // below depends on this wait.
        ASSERT_TRUE(test_support::wait_until(
            [&] { return stat(wav.c_str(), &st) == 0 && st.st_size >= want_bytes; }, 30s, 50ms))
            << rec.stderr_text() << pulse.log();
        // SIGINT lets parecord close the WAV file properly; a hard kill could leave the sizes in
        // its header unfinished.
        rec.signal(SIGINT);
        ASSERT_TRUE(rec.wait(20s)) << "parecord did not stop";

        std::vector<float> samples;
        int channels = 0, rate = 0;
        ASSERT_TRUE(test_support::read_wav(wav, &samples, &channels, &rate));
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(rate, 48000);
        EXPECT_GE(samples.size(), 96000u);
        const auto freq = sox_rough_frequency(wav);
        ASSERT_TRUE(freq);
        // The 20 Hz allow for sox's rough estimate but still catch a missing rate conversion:
        // 44100 Hz samples played as 48000 Hz would turn 1000 Hz into about 1088 Hz.
        EXPECT_NEAR(*freq, 1000.0, 20.0);
        const auto rms = sox_rms(wav);
        ASSERT_TRUE(rms);
        // Even a very faint signal can yield the right frequency, so the level is checked
        // separately.
        EXPECT_GT(*rms, 0.1) << "the source recorded hardly any signal";
        EXPECT_EQ(relay.process().stderr_count("mic-fifo: write failed"), 0u) << relay.log();
    }
}

}  // namespace
