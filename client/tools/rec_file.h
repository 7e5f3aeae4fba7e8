// SPDX-License-Identifier: MIT
// The file velmora-rec writes, in the format asked for: WAV with 16-bit or
// 24-bit samples or 32-bit float, or FLAC (16 or 24 bits). Float WAV is
// written by wav/float_wav_file.h (a proper IEEE float fmt chunk); the others
// by libsndfile, 24-bit WAV as WAVE_FORMAT_EXTENSIBLE as the format wants for
// more than 16 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sndfile.h>

#include "wav/float_wav_file.h"

namespace velmora::rec {

enum class SampleFormat { S16, S24, Float };
enum class FileType { Wav, Flac };

struct FileFormat {
    FileType type = FileType::Wav;
    SampleFormat sample = SampleFormat::S16; // as arecord does
};

// "s16", "s24", "float"; "wav", "flac".
bool parse_sample_format(const char *text, SampleFormat *out);
bool parse_file_type(const char *text, FileType *out);
// FLAC for a name ending in ".flac" (any case), WAV otherwise.
FileType file_type_for_name(const std::string &path);

class RecFile {
public:
    RecFile() = default;
    ~RecFile();
    RecFile(const RecFile &) = delete;
    RecFile &operator=(const RecFile &) = delete;

    bool open(const std::string &path, FileFormat format, int32_t rate, int32_t channels, std::string *error);
    // Interleaved float frames; integer formats are clipped at full scale.
    bool write(const float *frames, std::size_t count, std::string *error);
    bool close(std::string *error);
    bool is_open() const { return sndfile_ || float_wav_.is_open(); }

private:
    SNDFILE *sndfile_ = nullptr;
    velmora::wav::FloatWavFile float_wav_;
    int32_t channels_ = 0;
};

} // namespace velmora::rec
