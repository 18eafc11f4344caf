#include "deepfilter/ini_document.h"

#include <ini.h>

#include <cstring>
#include <mutex>

namespace hushwave::deepfilter {
namespace {

// inih reads lines into a buffer of 200 bytes by default and splits longer lines, which turns
// one long value into a parse error. Debian's build exposes the buffer policy as variables: a heap
// buffer that grows on demand removes the limit. Set once per process; nothing else uses inih.
void allow_long_lines() {
    static std::once_flag once;
    std::call_once(once, [] {
        ini_use_stack = false;
        ini_allow_realloc = true;
        ini_max_line = 1 << 24;
    });
}

struct MemoryReader {
    const char* pos;
    const char* end;
};

// fgets over a byte range: copies up to num - 1 bytes, through the first newline.
char* read_line(char* str, int num, void* stream) {
    auto* r = static_cast<MemoryReader*>(stream);
    if (r->pos == r->end || num <= 1) return nullptr;
    std::size_t n = 0;
    const std::size_t cap = static_cast<std::size_t>(num - 1);
    while (n < cap && r->pos != r->end) {
        const char c = *r->pos++;
        str[n++] = c;
        if (c == '\n') break;
    }
    str[n] = '\0';
    return str;
}

struct Builder {
    std::map<std::string, IniDocument::Section, std::less<>>* sections;
    std::vector<std::string>* order;
};

int on_value(void* user, const char* section, const char* name, const char* value) {
    auto* b = static_cast<Builder*>(user);
    auto [it, inserted] = b->sections->try_emplace(section);
    if (inserted) b->order->emplace_back(section);
    auto [kv, fresh] = it->second.try_emplace(name, value);
    if (!fresh) {
        // A repeated key, or a continuation line of a multi-line value: values are joined.
        kv->second += '\n';
        kv->second += value;
    }
    return 1;
}

}  // namespace

std::expected<IniDocument, std::string> IniDocument::parse(std::string_view text) {
    allow_long_lines();
    IniDocument doc;
    Builder builder{&doc.sections_, &doc.order_};
    MemoryReader reader{text.data(), text.data() + text.size()};
    const int rc = ini_parse_stream(read_line, &reader, on_value, &builder);
    if (rc > 0) return std::unexpected("line " + std::to_string(rc) + ": not a section header or key = value");
    if (rc < 0) return std::unexpected(std::string("INI parser out of memory"));
    return doc;
}

const IniDocument::Section* IniDocument::section(std::string_view name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

}  // namespace hushwave::deepfilter
