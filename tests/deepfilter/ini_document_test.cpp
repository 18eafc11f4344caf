/*
 * Parses small INI texts and checks the resulting sections, keys and values, or the exact error
 * message. Parsed documents are flattened into one string, so a table of input and expected text
 * can cover the whole dialect, including order and joined values. A separate test covers lookups
 * that find nothing.
 */
#include "deepfilter/ini_document.h"

#include <gtest/gtest.h>

#include <string>

namespace hushwave::deepfilter {
namespace {

// "[section] key=value|" for every pair, sections in the order they first appear, or "error: ...".
std::string dump(std::string_view text) {
    auto doc = IniDocument::parse(text);
    if (!doc) return "error: " + doc.error();
    std::string out;
    for (const std::string& name : doc->section_names()) {
        out += "[" + name + "]";
        // Keys come out sorted rather than in file order: sr before hop_size in the text is listed
        // as hop_size, then sr. Expected strings must follow that order.
        for (const auto& [key, value] : *doc->section(name)) out += " " + key + "=" + value + "|";
    }
    return out;
}

TEST(IniDocument, ReadsTheDialect) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // A few cases depend on the order of the parsing steps. In "k ; = v" the comment is cut first,
    // which leaves "k" without a separator. In the continuation case the blank line neither ends
    // the value nor adds to it, so "1", "2" and "3" are joined by single line feeds. Error texts
    // count lines from 1.
    const Case cases[] = {
        {"plain", "[df]\nsr = 48000\nhop_size=480\n", "[df] hop_size=480| sr=48000|"},
        {"colon separator, first separator wins", "[a]\nk: v=w\nx = y:z\n", "[a] k=v=w| x=y:z|"},
        {"comments and blank lines", "; top\n# hash\n\n[a]\n  ; indented comment\nk = v ; trailing\n",
         "[a] k=v|"},
        {"';' without a blank before it is part of the value", "[a]\nk = a;b\n", "[a] k=a;b|"},
        {"'#' inside a value is kept", "[a]\nk = v # not a comment\n", "[a] k=v # not a comment|"},
        {"whitespace around names and values", "  [a]  \n\t k \t=\t v w \t\n", "[a] k=v w|"},
        {"empty values", "[a]\nk =\nm = ; only a comment\n", "[a] k=| m=|"},
        {"empty section name and keys before any header", "top = 1\n[]\nk = 2\n", "[] k=2| top=1|"},
        {"text after the closing bracket is ignored", "[a] trailing\nk = v\n", "[a] k=v|"},
        {"names are case-sensitive", "[DF]\nSR = 1\n[df]\nsr = 2\n", "[DF] SR=1|[df] sr=2|"},
        {"duplicate keys are joined", "[a]\nk = 1\nk = 2\n", "[a] k=1\n2|"},
        {"a repeated section continues the first", "[a]\nk = 1\n[b]\nm = 2\n[a]\nn = 3\n", "[a] k=1| n=3|[b] m=2|"},
        {"indented line continues the value", "[a]\nk = 1\n  2\n\n\t3\nm = 4\n", "[a] k=1\n2\n3| m=4|"},
        {"no continuation right after a header", "[a]\n  k = 1\n", "[a] k=1|"},
        {"CRLF line ends", "[a]\r\nk = v\r\n\r\nm = w\r\n", "[a] k=v| m=w|"},
        {"no final line end", "[a]\nk = v", "[a] k=v|"},
        {"byte-order mark", "\xEF\xBB\xBF[a]\nk = v\n", "[a] k=v|"},
        {"a long line", "[a]\nk = " + std::string(100000, 'x') + "\n", "[a] k=" + std::string(100000, 'x') + "|"},
        {"empty document", "", ""},
        {"line without separator", "[a]\nk = v\njust words\n", "error: line 3: not a section header or key = value"},
        {"header without closing bracket", "[a\nk = v\n", "error: line 1: section header without ']'"},
        {"separator hidden by a comment", "[a]\nk ; = v\n", "error: line 2: not a section header or key = value"},
        {"byte-order mark not at the start", "[a]\n\xEF\xBB\xBFk\n", "error: line 2: not a section header or key = value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dump(c.text), c.expected);
    }
}

TEST(IniDocument, MissingSectionIsNull) {
    auto doc = IniDocument::parse("[df]\nsr = 1\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->section("deepfilternet"), nullptr);
    // Lookup is case-sensitive too, so "DF" does not find "df".
    EXPECT_EQ(doc->section("DF"), nullptr);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(doc->section("df"), nullptr);
    EXPECT_EQ(doc->section("df")->at("sr"), "1");
    // A text holding only comments parses successfully into an empty document; it is not an error.
    EXPECT_TRUE(IniDocument::parse("; nothing\n")->empty());
}

}  // namespace
}  // namespace hushwave::deepfilter
