#include "audio_file.h"

#include <sndfile.h>
#include <soxr.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace hushwave::offline {
namespace {

// Closes the handle on early returns. The status of sf_close is dropped here, so the writers
// release() the handle and call sf_close themselves where they need that status.
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

// A dot before the last slash belongs to a directory, so "/a.b/song" gives "" while
// "/a.b/Take.WAV" gives "wav". The lambda takes unsigned char because std::tolower is undefined
// for negative values, which bytes above 127 would be where char is signed.
std::string lower_extension(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::expected<int, std::string> output_format(const std::string& path, int source_format) {
    const std::string ext = lower_extension(path);
    const int subtype = source_format & SF_FORMAT_SUBMASK;
    if (ext == "wav") {
        // Sample formats outside this list fall back to float, so a Vorbis source written to .wav
        // is stored as 32-bit float.
        const bool keep = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32 ||
                          subtype == SF_FORMAT_FLOAT;
        return SF_FORMAT_WAV | (keep ? subtype : SF_FORMAT_FLOAT);
    }
    // Only 24-bit survives as such; a source of another depth, float included, is written as
    // 16-bit.
    if (ext == "flac") return SF_FORMAT_FLAC | (subtype == SF_FORMAT_PCM_24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
    if (ext == "ogg" || ext == "oga") return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    return std::unexpected("unsupported output format '." + ext + "' (use .wav, .flac or .ogg)");
}

// The output file behind libsndfile's virtual I/O, so that every failed write is seen:
// libsndfile's own close reports success even when the encoder's final flush (FLAC, OGG) could
// not be written, e.g. on a full disk.
struct OutputFile {
    int fd = -1;
    // Keeps the first errno because later failures may only follow from it. The writers look at it
    // after sf_close, when the last encoded bytes have gone through write().
    int error = 0;  // errno of the first failed write or seek, 0 while all is well

    static sf_count_t length(void* self) {
        struct stat st{};
        return ::fstat(static_cast<OutputFile*>(self)->fd, &st) == 0 ? st.st_size : -1;
    }
    // `whence` goes to lseek unchanged, since libsndfile uses the SEEK_SET, SEEK_CUR and SEEK_END
    // values of the C library.
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* f = static_cast<OutputFile*>(self);
        const off_t at = ::lseek(f->fd, offset, whence);
        if (at < 0 && f->error == 0) f->error = errno;
        return at;
    }
    static sf_count_t read(void* buffer, sf_count_t count, void* self) {
        const ssize_t n = ::read(static_cast<OutputFile*>(self)->fd, buffer, static_cast<std::size_t>(count));
        return n < 0 ? 0 : n;
    }
    // Loops because ::write may take fewer bytes than asked. With 4096 requested and 1000 taken,
    // the next call starts at byte 1000 and asks for 3096. A result below `count` tells libsndfile
    // that the write failed.
    static sf_count_t write(const void* buffer, sf_count_t count, void* self) {
        auto* f = static_cast<OutputFile*>(self);
        const auto* bytes = static_cast<const char*>(buffer);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(f->fd, bytes + done, static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of 0 bytes sets no errno, so ENOSPC stands in for it; storing 0 would
                // look like success to the check after closing.
                if (f->error == 0) f->error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += n;
        }
        return done;
    }
    static sf_count_t tell(void* self) { return ::lseek(static_cast<OutputFile*>(self)->fd, 0, SEEK_CUR); }
};

}  // namespace

std::expected<MonoAudio, std::string> read_mono(const std::string& path) {
    SF_INFO info{};
    SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return std::unexpected("cannot read " + path + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1) return std::unexpected("cannot read " + path + ": no audio");
    // One float per channel and frame: 1000 stereo frames need 2000 floats.
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), info.frames);
    MonoAudio audio;
    audio.rate = info.samplerate;
    audio.source_format = info.format;
    // The decoder may deliver fewer frames than the header announced, so the length follows what
    // was read, and a negative count becomes an empty result.
    audio.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    const auto ch = static_cast<std::size_t>(info.channels);
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        float sum = 0.0f;
        // Frame i starts at i * ch. In stereo, frame 3 is the mean of elements 6 and 7.
        for (std::size_t c = 0; c < ch; ++c) sum += interleaved[i * ch + c];
        audio.samples[i] = sum / static_cast<float>(ch);
    }
    return audio;
}

std::expected<std::vector<float>, std::string> resample(const std::vector<float>& in, int from_rate, int to_rate) {
    if (from_rate == to_rate || in.empty()) return in;
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    // Rounds the expected length to the nearest sample: 100 samples from 44100 to 48000 Hz give
    // 108.84, so 109. soxr reports the true count in `done`, and the vector is cut to it below.
    std::vector<float> out(static_cast<std::size_t>(static_cast<double>(in.size()) * ratio + 0.5));
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    std::size_t done = 0;
    const soxr_error_t err = soxr_oneshot(from_rate, to_rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                                          &done, &io, &quality, nullptr);
    if (err) return std::unexpected(std::string("resampling failed: ") + err);
    out.resize(done);
    return out;
}

std::expected<void, std::string> write_mono_atomically(const std::string& path, const std::vector<float>& samples,
                                                      int rate, int source_format) {
    auto writer = SoundWriter::open(path, rate, source_format);
    if (!writer) return std::unexpected(writer.error());
    if (auto done = writer->write(samples); !done) return done;
    return writer->commit();
}

std::string partial_path(const std::string& path) { return path + PARTIAL_INFIX + std::to_string(::getpid()); }

std::vector<std::string> remove_stale_partials(const std::string& path) {
    std::vector<std::string> removed;
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + PARTIAL_INFIX;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return removed;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
        const std::string candidate = (slash == std::string::npos ? "" : dir) + name;
        // A writer holds an exclusive lock on its partial file until it is renamed or removed, and
        // the system drops the lock when the writer dies however it dies: a partial file whose lock
        // can be taken belongs to no running writer.
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat opened{}, named{};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::lstat(candidate.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
            ::unlink(candidate.c_str()) == 0)
            removed.push_back(candidate);
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

// Blocks of this many frames keep the buffers in the cache and the number of calls small.
constexpr std::size_t READ_BLOCK_FRAMES = 8192;

struct SoundReader::File {
    SndfileHandle handle;
};

// Defaulted here rather than in the header because unique_ptr<File> needs the complete File type
// to destroy it. The other two classes follow the same pattern.
SoundReader::SoundReader(SoundReader&&) noexcept = default;
SoundReader& SoundReader::operator=(SoundReader&&) noexcept = default;
SoundReader::~SoundReader() = default;

std::expected<SoundReader, std::string> SoundReader::open(const std::string& path) {
    SF_INFO info{};
    SndfileHandle handle(sf_open(path.c_str(), SFM_READ, &info));
    if (!handle) return std::unexpected("cannot read " + path + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1) return std::unexpected("cannot read " + path + ": no audio");
    SoundReader reader;
    reader.file_ = std::make_unique<File>(File{std::move(handle)});
    reader.rate_ = info.samplerate;
    reader.format_ = info.format;
    reader.channels_ = info.channels;
    reader.frames_ = static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0));
    // Holds one full block for any channel count, which is why read() never asks for more than
    // READ_BLOCK_FRAMES at once.
    reader.interleaved_.resize(READ_BLOCK_FRAMES * static_cast<std::size_t>(info.channels));
    return reader;
}

// Keeps reading until `out` is full or libsndfile delivers nothing more. A request for 20000
// frames is read as 8192, 8192 and 3616. A decoding error ends the loop just like the end of the
// file, so a short count stands for either.
std::size_t SoundReader::read(std::span<float> out) {
    const auto ch = static_cast<std::size_t>(channels_);
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t want = std::min(out.size() - done, READ_BLOCK_FRAMES);
        // Mono needs no down-mix and is decoded straight into `out`, without the intermediate
        // buffer.
        if (ch == 1) {
            const sf_count_t got = sf_readf_float(file_->handle.get(), out.data() + done, static_cast<sf_count_t>(want));
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
            continue;
        }
        const sf_count_t got = sf_readf_float(file_->handle.get(), interleaved_.data(), static_cast<sf_count_t>(want));
        if (got <= 0) break;
        // The same sum and division as read_mono, so both give the same samples; stereo, the
        // common case, in a loop the compiler vectorises (0 + l + r is exactly l + r).
        if (ch == 2) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i)
                out[done + i] = (interleaved_[2 * i] + interleaved_[2 * i + 1]) / 2.0f;
            done += static_cast<std::size_t>(got);
            continue;
        }
        // Three or more channels: the same mean, with a loop over the channels of each frame.
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < ch; ++c) sum += interleaved_[i * ch + c];
            out[done + i] = sum / static_cast<float>(ch);
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

struct SoundWriter::File {
    OutputFile out;  // libsndfile writes through it (virtual I/O), so every failed write is seen
    SndfileHandle handle;
    std::string path;
    std::string tmp;
    bool committed = false;
    bool integer = false;        // integer PCM: samples are clipped to full scale before writing
    std::vector<float> clipped;  // the clipped copy of a block

    // The cause of a failed write: the system's when a write or seek failed, else libsndfile's.
    std::string why() const {
        return out.error != 0 ? std::strerror(out.error) : sf_strerror(handle.get());
    }
    ~File() {
        handle.reset();
        if (out.fd >= 0) ::close(out.fd);
        if (!committed) std::remove(tmp.c_str());
    }
};

SoundWriter::SoundWriter(SoundWriter&&) noexcept = default;
SoundWriter& SoundWriter::operator=(SoundWriter&&) noexcept = default;
SoundWriter::~SoundWriter() = default;

std::expected<SoundWriter, std::string> SoundWriter::open(const std::string& path, int rate, int source_format) {
    const auto format = output_format(path, source_format);
    if (!format) return std::unexpected(format.error());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = *format;
    if (!sf_format_check(&info)) return std::unexpected("cannot write " + path + ": format not supported at this rate");
    // The temporary file sits in the same directory so the rename cannot cross file systems.
    SoundWriter writer;
    writer.file_ = std::make_unique<File>();
    File& file = *writer.file_;
    file.path = path;
    file.tmp = partial_path(path);
    file.out.fd = ::open(file.tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.out.fd < 0) {
        file.committed = true;  // nothing was created
        return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
    }
    // Held until the file is renamed or removed: tells a later run that the file is being written
    // (see remove_stale_partials).
    (void)::flock(file.out.fd, LOCK_EX | LOCK_NB);
    const int subtype = *format & SF_FORMAT_SUBMASK;
    file.integer = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32;
    SF_VIRTUAL_IO io{OutputFile::length, OutputFile::seek, OutputFile::read, OutputFile::write, OutputFile::tell};
    file.handle = SndfileHandle(sf_open_virtual(&io, SFM_WRITE, &info, &file.out));
    if (!file.handle) return std::unexpected("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_command(file.handle.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return writer;
}

std::expected<void, std::string> SoundWriter::write(std::span<const float> samples) {
    File& file = *file_;
    const float* data = samples.data();
    if (file.integer) {
        // An integer format holds nothing beyond full scale: clip here rather than let the
        // conversion decide. Non-finite samples never reach a writer; should one, it is silence.
        file.clipped.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            file.clipped[i] = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
        data = file.clipped.data();
    }
    const auto n = static_cast<sf_count_t>(samples.size());
    if (n > 0 && (sf_writef_float(file.handle.get(), data, n) != n || file.out.error != 0))
        return std::unexpected("cannot write " + file.path + ": " + file.why());
    return {};
}

std::expected<void, std::string> SoundWriter::commit() {
    // FLAC and OGG keep encoded data back until the file is closed: a full disk shows only here.
    File& file = *file_;
    const int closed_sf = sf_close(file.handle.release());
    // A failed write of the system says more than libsndfile's code for it ("Unspecified internal
    // error." for Vorbis).
    if (file.out.error != 0) return std::unexpected("cannot write " + file.path + ": " + std::strerror(file.out.error));
    if (closed_sf != 0) return std::unexpected("cannot write " + file.path + ": " + sf_error_number(closed_sf));
    const int closed = ::close(file.out.fd);
    file.out.fd = -1;
    if (closed != 0) return std::unexpected("cannot write " + file.path + ": " + std::strerror(errno));
    if (std::rename(file.tmp.c_str(), file.path.c_str()) != 0)
        return std::unexpected("cannot write " + file.path + ": " + std::strerror(errno));
    file.committed = true;
    return {};
}

struct StreamResampler::State {
    soxr_t soxr = nullptr;
    double ratio = 1.0;
    // The pointer is still null if soxr_create failed, and State is destroyed in that case too.
    ~State() {
        if (soxr) soxr_delete(soxr);
    }
};

StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;
StreamResampler::~StreamResampler() = default;

std::expected<StreamResampler, std::string> StreamResampler::create(int from_rate, int to_rate) {
    auto state = std::make_unique<State>();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t err = nullptr;
    state->soxr = soxr_create(from_rate, to_rate, 1, &err, &io, &quality, nullptr);
    if (err || !state->soxr) return std::unexpected(std::string("resampling failed: ") + (err ? err : "soxr_create"));
    // Output samples per input sample, 1/3 for 48000 to 16000 Hz. It serves run() only to size its
    // buffer; soxr has the exact rates.
    state->ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    StreamResampler r;
    r.state_ = std::move(state);
    return r;
}

// Runs soxr until it took all of `in` (or, flushing, until it has nothing more to give).
std::expected<void, std::string> StreamResampler::run(const float* in, std::size_t n, std::vector<float>& out) {
    std::size_t consumed = 0;
    for (;;) {
        // An estimate with slack for samples soxr still holds: 8192 inputs at a ratio of 1/3 give
        // 2730 + 1024 = 3754. If it is too small, the loop simply goes round again. When flushing,
        // n is 0 and the room is 1024 per round.
        const std::size_t room = static_cast<std::size_t>(static_cast<double>(n - consumed) * state_->ratio) + 1024;
        const std::size_t at = out.size();
        out.resize(at + room);
        std::size_t idone = 0, odone = 0;
        const soxr_error_t err =
            soxr_process(state_->soxr, in ? in + consumed : nullptr, n - consumed, &idone, out.data() + at, room, &odone);
        // Drops the unused room before the error check, so `out` holds only real samples on every
        // return.
        out.resize(at + odone);
        if (err) return std::unexpected(std::string("resampling failed: ") + err);
        consumed += idone;
        // With input, the loop is done once all of it is consumed, even if soxr holds some output
        // back. When flushing there is nothing to consume, so a round without output marks the
        // end.
        if (in ? consumed == n : odone == 0) return {};
    }
}

std::expected<void, std::string> StreamResampler::process(std::span<const float> in, std::vector<float>& out) {
    // An empty span may have a null data pointer, which run() and soxr would take as the end of
    // the input.
    if (in.empty()) return {};
    return run(in.data(), in.size(), out);
}

// A null input tells soxr that the stream is over, so this comes once, after the last process().
std::expected<void, std::string> StreamResampler::finish(std::vector<float>& out) { return run(nullptr, 0, out); }

}  // namespace hushwave::offline
