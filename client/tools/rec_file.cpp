// SPDX-License-Identifier: MIT
#include "rec_file.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace velmora::rec {

// Maps format names to enum values and writes one audio file through one of two back ends. open()
// picks the back end: float WAV goes to float_wav_, everything else to libsndfile. From then on a
// non-null sndfile_ tells write() and close() which one is in use. open(), write() and close()
// report failure as false plus a message in the caller's string.
bool parse_sample_format(const char *text, SampleFormat *out) {
    if (strcasecmp(text, "s16") == 0) *out = SampleFormat::S16;
    else if (strcasecmp(text, "s24") == 0) *out = SampleFormat::S24;
    else if (strcasecmp(text, "float") == 0) *out = SampleFormat::Float;
    else return false;
    return true;
}

bool parse_file_type(const char *text, FileType *out) {
    if (strcasecmp(text, "wav") == 0) *out = FileType::Wav;
    else if (strcasecmp(text, "flac") == 0) *out = FileType::Flac;
    else return false;
    return true;
}

FileType file_type_for_name(const std::string &path) {
    const std::string ext = ".flac";
    // The strict comparison keeps the subtraction from going below zero and makes a bare ".flac"
    // count as WAV (5 > 5 is false), while "a.FLAC" with 6 characters matches.
    if (path.size() > ext.size() && strcasecmp(path.c_str() + path.size() - ext.size(), ext.c_str()) == 0)
        return FileType::Flac;
    return FileType::Wav;
}

// Closes what the caller left open. The message is dropped here, so a caller who needs the result
// has to call close() first.
RecFile::~RecFile() {
    std::string ignored;
    close(&ignored);
}

bool RecFile::open(const std::string &path, FileFormat format, int32_t rate, int32_t channels, std::string *error) {
    channels_ = channels;
    if (format.type == FileType::Wav && format.sample == SampleFormat::Float) {
        if (float_wav_.open(path, rate, channels)) return true;
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (format.type == FileType::Flac && format.sample == SampleFormat::Float) {
        *error = "FLAC has no float samples: use --format s16 or s24 for " + path;
        return false;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    const int sub = format.sample == SampleFormat::S16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24;
    // The plain WAV header is kept for 16-bit files of one or two channels; 24-bit samples or more
    // channels take the extensible one.
    if (format.type == FileType::Flac) info.format = SF_FORMAT_FLAC | sub;
    else if (format.sample == SampleFormat::S16 && channels <= 2) info.format = SF_FORMAT_WAV | sub;
    else info.format = SF_FORMAT_WAVEX | sub;
    sndfile_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sndfile_) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Full scale and beyond saturates instead of wrapping round.
    sf_command(sndfile_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return true;
}

bool RecFile::write(const float *frames, std::size_t count, std::string *error) {
    if (sndfile_) {
        if (sf_writef_float(sndfile_, frames, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
            *error = std::string("write failed: ") + sf_strerror(sndfile_);
            return false;
        }
        return true;
    }
    // append() counts single samples, not frames: 1024 stereo frames must come back as 2048.
    const std::size_t samples = count * static_cast<std::size_t>(channels_);
    if (float_wav_.append(frames, samples) != samples) {
        *error = std::string("write failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool RecFile::close(std::string *error) {
    bool ok = true;
    if (sndfile_) {
        ok = sf_close(sndfile_) == 0;
        // Cleared whatever sf_close() returned, because the destructor calls close() again and
        // must not hand the same handle over twice.
        sndfile_ = nullptr;
    } else {
        ok = float_wav_.close();
    }
    if (!ok) *error = "closing the file failed";
    return ok;
}

} // namespace velmora::rec
