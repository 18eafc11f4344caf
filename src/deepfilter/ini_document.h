#pragma once
// A parsed INI document: sections of key = value lines, names kept exactly as written.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hushwave::deepfilter {

// The dialect, line by line (a line ends at '\n'; a trailing '\r' and surrounding blanks are dropped;
// a UTF-8 byte-order mark before the first line is skipped; lines have no length limit):
//   blank, or starting with ';' or '#'       ignored
//   [name]                                   starts section `name` (text after ']' is ignored)
//   key = value   or   key : value           key and value trimmed; " ;" starts a comment in the value
//   an indented line after a key line        continues that key's value (joined with '\n')
// Keys before the first header belong to the section "". A repeated section continues the first
// one; a repeated key's values are joined with '\n'. Any other line is an error.
class IniDocument {
public:
    using Section = std::map<std::string, std::string, std::less<>>;

    // Parses `text`. The first malformed line gives "line N: ..." as the error.
    static std::expected<IniDocument, std::string> parse(std::string_view text);

    // The section called `name` (exact, case-sensitive), or nullptr.
    const Section* section(std::string_view name) const;
    // Section names in the order they first appear.
    const std::vector<std::string>& section_names() const { return order_; }
    bool empty() const { return sections_.empty(); }

private:
    void add(const std::string& section, std::string_view key, std::string_view value);

    std::map<std::string, Section, std::less<>> sections_;
    std::vector<std::string> order_;
};

}  // namespace hushwave::deepfilter
