/*
 * Unpacks a gzip'd tar held in memory with libarchive and sorts its members into a ModelBundle.
 * One loop reads header after header: networks are appended to their byte vectors, the
 * configuration is parsed on the spot and the version text is only checked. Members kept and
 * skipped draw on one shared byte budget. Failures while reading the networks or the configuration
 * come back as error strings, while an undecodable path or an unreadable version text throws.
 */
#include "deepfilter/model_bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "deepfilter/fatal.h"

namespace hushwave::deepfilter {
namespace {

// Lets unique_ptr free the reader on each way out of load_model_bundle, early returns and throws
// included.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Copies the text, because it belongs to the reader and goes away with it. libarchive returns null
// when no message was set, hence the fallback.
std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unreadable archive data";
}

// A path that ends in a separator, as directories may, gives an empty name, which matches no
// member.
std::string_view last_component(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Decodes each code point: the lead byte gives the number of continuation bytes and the top bits,
// and each continuation adds six more. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so being equal to the size already
        // means it is cut short.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr char32_t MIN[] = {0, 0x80, 0x800, 0x10000};
        // MIN is indexed by the number of continuation bytes and rejects overlong forms: C0 80
        // decodes to 0, below the 0x80 that two bytes must reach. Surrogates and values past
        // 0x10FFFF fail too.
        if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string too_large(std::size_t max_unpacked) {
    return "Could not extract models from tar file. (the archive unpacks to more than " + std::to_string(max_unpacked) +
           " bytes)";
}

// Appends the rest of the current member to `out`, taking its bytes from `budget`; the reader's
// own message on failure.
std::expected<void, std::string> append_member(archive* a, std::vector<std::byte>& out, std::size_t& budget,
                                               std::size_t max_unpacked) {
    std::byte block[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block, sizeof block);
        if (n == 0) return {};
        if (n < 0) return std::unexpected(reader_error(a));
        // Compared before subtracting, since `budget` is unsigned and would wrap to a huge
        // allowance.
        if (static_cast<std::size_t>(n) > budget) return std::unexpected(too_large(max_unpacked));
        budget -= static_cast<std::size_t>(n);
        out.insert(out.end(), block, block + n);
    }
}

}  // namespace

std::expected<ModelBundle, std::string> load_model_bundle(std::span<const std::byte> bytes, std::size_t max_unpacked) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) return std::unexpected(std::string("Could not extract models from tar file. (out of memory)"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected("Could not extract models from tar file. (" + reader_error(a.get()) + ")");

    ModelBundle bundle;
    // What the members may unpack to in all: the members kept take memory, the skipped ones time
    // (a small gzip stream can inflate to terabytes).
    std::size_t budget = max_unpacked;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still delivers a usable entry, so it does not stop the walk.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return std::unexpected("Could not open model tar entry. (" + reader_error(a.get()) + ")");
        // The UTF-8 form is null when the name cannot be converted. The raw name is then tried and
        // has to pass valid_utf8 itself.
        const char* raw_path = archive_entry_pathname_utf8(entry);
        if (!raw_path) raw_path = archive_entry_pathname(entry);
        if (!raw_path || !valid_utf8(raw_path)) raise_fatal("model tar entry path cannot be decoded");
        const std::string_view path(raw_path);
        const std::string_view name = last_component(path);
        // The declared size is checked before anything is reserved or read. A member without a
        // declared size is held to the budget block by block in append_member.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > budget)
            return std::unexpected(too_large(max_unpacked));

        std::vector<std::byte>* network = nullptr;
        if (name == "enc.onnx") network = &bundle.enc;
        else if (name == "erb_dec.onnx") network = &bundle.erb_dec;
        else if (name == "df_dec.onnx") network = &bundle.df_dec;
        if (network) {
            // One allocation for the member (its size is within the budget, checked above).
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
                network->reserve(network->size() + static_cast<std::size_t>(archive_entry_size(entry)));
            if (auto ok = append_member(a.get(), *network, budget, max_unpacked); !ok) return std::unexpected(ok.error());
        } else if (name == "config.ini") {
            std::vector<std::byte> text;
            if (auto ok = append_member(a.get(), text, budget, max_unpacked); !ok)
                return std::unexpected("Could not load config from tar file. (" + ok.error() + ")");
            auto doc = IniDocument::parse({reinterpret_cast<const char*>(text.data()), text.size()});
            if (!doc) return std::unexpected("Could not load config from tar file. (" + doc.error() + ")");
            // A later config.ini replaces an earlier one whole, whereas a repeated network member
            // is appended to the bytes already collected.
            bundle.config = std::move(*doc);
        } else if (name == "version.txt") {
            std::vector<std::byte> text;
            if (!append_member(a.get(), text, budget, max_unpacked)) raise_fatal("Could not read version.txt");
            const std::string_view id(reinterpret_cast<const char*>(text.data()), text.size());
            if (!valid_utf8(id)) raise_fatal("Could not read version.txt");
            diagnostic("Loading model with id: {}", id);
        } else {
            diagnostic("Found non-matching item in model tar file: {}", path);
            // Cannot wrap: the same size was compared with the budget above, and nothing has been
            // taken for this member since.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
                budget -= static_cast<std::size_t>(archive_entry_size(entry));  // skipped, but still inflated
        }
    }
    return bundle;
}

}  // namespace hushwave::deepfilter
