/*
 * Decodes sound files to mono float samples, converts their rate with soxr and encodes mono
 * output, once for whole vectors held in memory and once as streaming classes that work a block at
 * a time. Both ways of writing choose the format from the extension, send libsndfile's output
 * through OutputFile, and rename a temporary file over the target as the last step. A streaming
 * caller passes blocks from SoundReader through StreamResampler to SoundWriter, then needs
 * finish() for the converter's tail before commit(). Failures to open, convert or write come back
 * as text in std::expected.
 */
#include "audio_file.h"

#include <sndfile.h>
#include <soxr.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// Everything up to the rename touches only the temporary file, so an existing file at `path` keeps
// its content on failure.
std::expected<void, std::string> write_mono_atomically(const std::string& path, const std::vector<float>& samples,
                                                      int rate, int source_format) {
    const auto format = output_format(path, source_format);
    if (!format) return std::unexpected(format.error());
    // The temporary file sits in the same directory so the rename cannot cross file systems.
    const std::string tmp = path + ".partial-" + std::to_string(::getpid());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = *format;
    // Checked before the temporary file is created, so an unsupported combination has nothing to
    // clean up.
    if (!sf_format_check(&info)) return std::unexpected("cannot write " + path + ": format not supported at this rate");
    OutputFile out{::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
    // Shared exit for errors after the file was opened. The libsndfile handle must be closed
    // before it runs, because closing may still write through out.fd.
    const auto fail = [&](const std::string& why) -> std::expected<void, std::string> {
        if (out.fd >= 0) ::close(out.fd);
        std::remove(tmp.c_str());
        return std::unexpected("cannot write " + path + ": " + why);
    };
    {
        SF_VIRTUAL_IO io{OutputFile::length, OutputFile::seek, OutputFile::read, OutputFile::write, OutputFile::tell};
        SndfileHandle file(sf_open_virtual(&io, SFM_WRITE, &info, &out));
        if (!file) return fail(sf_strerror(nullptr));
        // Clips samples beyond full scale when they are converted to integers; without it a value
        // such as 1.2 could wrap around to the opposite sign.
        sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
        const auto n = static_cast<sf_count_t>(samples.size());
        if (sf_writef_float(file.get(), samples.data(), n) != n) {
            // The message is copied first because it is looked up through the handle, which the
            // next line closes.
            const std::string why = sf_strerror(file.get());
            file.reset();
            return fail(why);
        }
        // FLAC and OGG keep encoded data back until the file is closed: a full disk shows only here.
        if (const int closed = sf_close(file.release()); closed != 0) return fail(sf_error_number(closed));
    }
    // Has to follow sf_close, whose final flush can still record an error here.
    if (out.error != 0) return fail(std::strerror(out.error));
    const int closed = ::close(out.fd);
    // The descriptor is given up even if close reported an error, so fail() must not close it
    // again: the number may already belong to another file.
    out.fd = -1;
    if (closed != 0) return fail(std::strerror(errno));
    // On POSIX, rename replaces an existing target in one step, so other programs see either the
    // old file or the complete new one.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return std::unexpected("cannot write " + path + ": rename failed");
    }
    return {};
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
    // The order matters: closing the handle may still write through out.fd, so the descriptor is
    // closed after it and the temporary file is deleted last. This is also the cleanup for error
    // returns in open() and commit().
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
    // Allocated on the heap because libsndfile keeps a pointer to file.out; moving the SoundWriter
    // moves only the unique_ptr and leaves that address valid.
    writer.file_ = std::make_unique<File>();
    File& file = *writer.file_;
    file.path = path;
    // The process id keeps two processes that write the same output from sharing a temporary file.
    file.tmp = path + ".partial-" + std::to_string(::getpid());
    file.out.fd = ::open(file.tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.out.fd < 0) {
        file.committed = true;  // nothing was created
        return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
    }
    SF_VIRTUAL_IO io{OutputFile::length, OutputFile::seek, OutputFile::read, OutputFile::write, OutputFile::tell};
    file.handle = SndfileHandle(sf_open_virtual(&io, SFM_WRITE, &info, &file.out));
    if (!file.handle) return std::unexpected("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_command(file.handle.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return writer;
}

// An empty span is a no-op. After a failure the temporary file stays until the writer is
// destroyed.
std::expected<void, std::string> SoundWriter::write(std::span<const float> samples) {
    const auto n = static_cast<sf_count_t>(samples.size());
    if (n > 0 && sf_writef_float(file_->handle.get(), samples.data(), n) != n)
        return std::unexpected("cannot write " + file_->path + ": " + sf_strerror(file_->handle.get()));
    return {};
}

// Call it once, after the last write(): it gives up the libsndfile handle at the start, whether or
// not the later steps succeed.
std::expected<void, std::string> SoundWriter::commit() {
    // FLAC and OGG keep encoded data back until the file is closed: a full disk shows only here.
    File& file = *file_;
    if (const int closed = sf_close(file.handle.release()); closed != 0)
        return std::unexpected("cannot write " + file.path + ": " + sf_error_number(closed));
    if (file.out.error != 0) return std::unexpected("cannot write " + file.path + ": " + std::strerror(file.out.error));
    const int closed = ::close(file.out.fd);
    // Keeps the destructor from closing the same descriptor number a second time.
    file.out.fd = -1;
    if (closed != 0) return std::unexpected("cannot write " + file.path + ": " + std::strerror(errno));
    if (std::rename(file.tmp.c_str(), file.path.c_str()) != 0)
        return std::unexpected("cannot write " + file.path + ": rename failed");
    // Set only after the rename, so the destructor deletes the temporary file after any earlier
    // return.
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
