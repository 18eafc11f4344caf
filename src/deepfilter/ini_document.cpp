/*
 * Turns INI text into sections in one pass over the lines, remembering the current section, the
 * last key and whether that key may still be continued. Values are stored through add, which
 * creates sections on demand and joins repeats, so continuation lines and duplicate keys share one
 * path. The helpers work on views into the caller's text, and copies are made of the names and
 * values that are kept.
 */
#include "deepfilter/ini_document.h"

namespace hushwave::deepfilter {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Cuts `s` at an inline comment: a ';' that follows a blank.
std::string_view strip_comment(std::string_view s) {
    // Starts at 1 because the ';' needs a blank before it: "a;b" stays whole, while "a ;b" is cut
    // to "a " and trimmed by the caller.
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i] == ';' && is_blank(s[i - 1])) return s.substr(0, i);
    return s;
}

// Position of the first of `chars` before any inline comment, or npos.
std::size_t find_before_comment(std::string_view s, std::string_view chars) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (chars.find(s[i]) != std::string_view::npos) return i;
        if (s[i] == ';' && i > 0 && is_blank(s[i - 1])) return std::string_view::npos;
    }
    return std::string_view::npos;
}

}  // namespace

void IniDocument::add(const std::string& section, std::string_view key, std::string_view value) {
    auto [it, inserted] = sections_.try_emplace(section);
    if (inserted) order_.push_back(section);
    // try_emplace leaves an existing value alone, so a repeat is appended below: "a" then "b"
    // gives "a\nb".
    auto [kv, fresh] = it->second.try_emplace(std::string(key), value);
    if (!fresh) {
        kv->second += '\n';
        kv->second += value;
    }
}

std::expected<IniDocument, std::string> IniDocument::parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    IniDocument doc;
    std::string section;
    std::string last_key;
    bool after_key = false;  // the previous meaningful line was key = value (continuations allowed)
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // The line is consumed before any `continue`, or the loop would not advance. A last line
        // without '\n' takes all that is left.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        const std::string_view line = trim(raw);
        const auto error = [&](const char* what) {
            return std::unexpected("line " + std::to_string(line_no) + ": " + what);
        };
        // Skipped lines leave after_key as it is, so a continuation may still follow a blank or
        // comment line.
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        // `raw` is not empty here because its trimmed form is not. This test comes before the
        // header and key tests, so an indented "[x]" after a key is text of that key.
        if (after_key && is_blank(raw.front())) {
            doc.add(section, last_key, line);
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = find_before_comment(line.substr(1), "]");
            if (close == std::string_view::npos) return error("section header without ']'");
            // `close` counts from after the '[', so it is the name's length: 2 for "[ab]". A
            // header alone stores nothing; the section appears with its first key.
            section = std::string(line.substr(1, close));
            after_key = false;
            continue;
        }
        const std::size_t sep = find_before_comment(line, "=:");
        if (sep == std::string_view::npos) return error("not a section header or key = value");
        const std::string_view key = trim(line.substr(0, sep));
        const std::string_view value = trim(strip_comment(line.substr(sep + 1)));
        doc.add(section, key, value);
        last_key = std::string(key);
        after_key = !key.empty();
    }
    return doc;
}

const IniDocument::Section* IniDocument::section(std::string_view name) const {
    auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

}  // namespace hushwave::deepfilter
