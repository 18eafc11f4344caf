#pragma once
// A parsed INI document: sections of key = value lines, names kept exactly as written.
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hushwave::deepfilter {

class IniDocument {
public:
    using Section = std::map<std::string, std::string, std::less<>>;

    // Parses `text` with inih (lines of any length). A malformed line gives "line N: ..." as the error.
    static std::expected<IniDocument, std::string> parse(std::string_view text);

    // The section called `name` (exact, case-sensitive), or nullptr.
    const Section* section(std::string_view name) const;
    // Section names in the order they first appear.
    const std::vector<std::string>& section_names() const { return order_; }
    bool empty() const { return sections_.empty(); }

private:
    std::map<std::string, Section, std::less<>> sections_;
    std::vector<std::string> order_;
};

}  // namespace hushwave::deepfilter
