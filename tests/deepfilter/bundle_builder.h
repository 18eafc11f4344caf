#pragma once
// Builds model bundles in memory for the tests: gzip'd tar with PAX records, like the embedded one.
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace hushwave::test {

struct BundleMember {
    std::string path;
    std::string data;
};

// Every member is a regular file preceded by a PAX record carrying a fractional mtime.
inline std::vector<std::byte> make_bundle(const std::vector<BundleMember>& members) {
    std::vector<std::byte> out(16 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "0");  // stored: tests build many bundles
    archive_write_set_format_pax(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const BundleMember& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_mtime(e, 1700000000, 123456789);
        archive_write_header(a, e);
        archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// A config.ini with every key the engine reads, values as in the shipped bundle, plus `extra`
// lines appended to the [df] section.
inline std::string config_text(const std::string& df_extra = "", const std::string& model = "deepfilternet3",
                               const std::string& hop_size = "480") {
    return "[train]\nseed = 42\nmodel = " + model +
           "\n\n[df]\nsr = 48000\nfft_size = 960\nhop_size = " + hop_size +
           "\nnb_erb = 32\nnb_df = 96\nnorm_tau = 1\nlsnr_max = 35\nlsnr_min = -15\n"
           "min_nb_erb_freqs = 2\ndf_order = 5\ndf_lookahead = 2\npad_mode = input_specf\n" +
           df_extra +
           "\n[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\nconv_depthwise = True\nemb_hidden_dim = 256\n";
}

}  // namespace hushwave::test
