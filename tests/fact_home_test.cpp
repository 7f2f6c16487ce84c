// Every fact about the card, the bus and the adapter that more than one
// layer needs has one home, and the others call what is there. The sources
// are read as text, comments and string literals left out, and each fact is
// looked for in two forms: its definition, which must be in its home and
// nowhere else, and the forms a copy of it takes, which must appear nowhere
// else but where the same bytes mean something else (each such place says
// what).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct fact {
    const char *name;
    std::set<std::string> home;                      // the files that define it
    const char *definition;                          // the definition, in one of those files
    const char *copy;                                // what a copy of it looks like
    std::map<std::string, const char *> other_meaning; // file -> why the same bytes are no copy there
};

const std::vector<fact> &facts()
{
    static const std::vector<fact> all = {
        {"the card's good end status 'G'", {"bus/card_protocol.h"}, R"(END_GOOD\s*=\s*0x47\b)",
         R"((=|==|!=|return|\()\s*0x47\b|'G')", {}},
        {"the card's end status 'N' (a written frame arrived damaged)", {"bus/card_protocol.h"},
         R"(END_BAD_CHECKSUM\s*=\s*0x4E\b)", R"((=|==|!=|return|\()\s*0x4E\b|'N')", {}},
        {"the card's address byte, 0x80 + slot", {"bus/card_protocol.h"}, R"(\bADDRESS\s*=\s*0x80\b)",
         R"(0x80\s*\+|\+\s*0x80\b)", {}},
        {"the card's read and write commands", {"bus/card_protocol.h"}, R"(\bCMD_READ\s*=\s*0x52\b)",
         R"(constexpr[^;]*=\s*0x5[27]\s*;)", {}},
        {"the card's replies to a command (0x5A 0x5D, 0x5C 0x5D)", {"bus/card_protocol.h"}, R"(\bID_1\s*=\s*0x5A\b)",
         R"(constexpr[^;]*=\s*0x5[ACD]\s*;)", {{"bus/controller_protocol.h", "a controller's own 'ready' reply"},
          {"ports/ps3mca_protocol.h", "the USB adaptor's own 'passed' answer"}}},
        {"a controller's commands and its reply", {"bus/controller_protocol.h"}, R"(\bCMD_POLL\s*=\s*0x42\b)",
         R"(constexpr[^;]*=\s*0x(42|43|4D|5A)\s*;)",
         {{"bus/card_protocol.h", "0x5A is also a memory card's first reply"},
          {"ports/ps3mca_protocol.h", "the USB adaptor's own commands and answers"}}},
        {"the frame checksum on the bus (frame number and data XORed)", {"bus/card_protocol.h"},
         R"(inline unsigned char frame_sum\(int frame)", R"(\b(high|address_hi_)\s*\^\s*(low|address_lo_)\b|frame_high\(\w+\)\s*\^)",
         {{"sim/card.cpp", "the simulated card's own running sum, kept apart so that tests can tell a wrong one"}}},
        {"the directory state bytes (0x51 0x52 0x53, 0xA0 0xA1 0xA2 0xA3)", {"bus/card_frames.h"},
         R"(\bUSED_FIRST\s*=\s*state_byte\b)",
         R"(constexpr[^;]*=\s*0x(5[0-3]|A[0-3])\s*[;,]|\b0x[5A]0\s*\||\b(USED|DELETED)_(FIRST|MIDDLE|LAST)\s*=|\bFREE\s*=)",
         {{"bus/card_protocol.h", "0x52 is the card's read command"},
          {"ports/serial_protocol.h", "0xA0..0xA3 are the serial reader's commands"}}},
        {"the next-block field, bytes 8..9 of a directory frame", {"bus/card_frames.h", "bus/block_info.cpp"},
         R"(uint16_t directory_next\(const unsigned char \*frame\)\s*$)", R"(\bDIR_NEXT\b|\bNO_NEXT\s*=)", {}},
        {"the wiring of controller ports to register bits", {"bus/port_lines.h"}, R"(port_wiring\s+wiring\s*\[)",
         R"(\bport_wiring\b[^;(]*\[|KORV_PORT8_(CMD|CLK)_BIT|CONTROL_ACK_2|CONTROL_ATT_8)",
         {{"bus/korvane.h", "the public header names port 8's two control bits"}}},
        {"the byte exchange, bit by bit on CMD, CLK and DATA", {"bus/signal.cpp"},
         R"(int psx_sendbyte_heard_on\([^;]*\)\s*$)", R"(\bpsx_(cmd|clk)\()",
         {{"bus/korvane.h", "the public header declares the line operations"},
          {"bench/bench.cpp", "the benchmark times one line change"}}},
        {"the reading of a save block's frames into its information", {"image/block_reader.cpp", "bus/block_info.cpp"},
         R"(bool read_block\(frame_source &frames[^;]*\)\s*$)", R"(\b(directory_fields|save_header_fields|save_header_counts)\()",
         {{"bus/card_frames.h", "declares the frame parsers the reader is built on"},
          {"image/containers.cpp", "a single save file's header takes the save's title"}}},
    };
    return all;
}

// The text with comments and string literals blanked out (character
// literals are kept: 'G' is one of the facts); lines stay where they were.
std::string code_only(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n')
                i++;
        } else if (text.compare(i, 2, "/*") == 0) {
            std::size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            for (; i < end; i++)
                if (text[i] == '\n')
                    out += '\n';
        } else if (text[i] == '"') {
            out += "\"\"";
            for (i++; i < text.size() && text[i] != '"'; i++)
                if (text[i] == '\\')
                    i++;
            i++;
        } else if (text[i] == '\'' && i + 2 < text.size()) {
            // A character literal ('x', '\n', '\''), kept whole so that its
            // quote does not start a string.
            std::size_t end = text.find('\'', i + (text[i + 1] == '\\' ? 3 : 2));
            end = end == std::string::npos ? i + 1 : end + 1;
            out.append(text, i, end - i);
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

struct source_line {
    std::string file; // relative to the source tree, e.g. "bus/signal.cpp"
    int number;
    std::string text;
};

// Every line of code of the project's own sources (not the tests: they
// spell out bytes on purpose, and their bus decoder keeps its own copy of
// the wiring so that it can find a wrong table).
const std::vector<source_line> &source_lines()
{
    static const std::vector<source_line> all = [] {
        std::vector<source_line> lines;
        const std::filesystem::path root = KORVANE_SOURCE_DIR;
        for (const char *folder : {"bus", "ports", "sim", "image", "toolkit", "tools", "fuzz", "bench"}) {
            if (!std::filesystem::is_directory(root / folder))
                continue;
            for (const auto &entry : std::filesystem::recursive_directory_iterator(root / folder)) {
                const std::string ext = entry.path().extension().string();
                if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
                    continue;
                std::ifstream in(entry.path());
                std::stringstream text;
                text << in.rdbuf();
                std::istringstream code(code_only(text.str()));
                const std::string file = std::filesystem::relative(entry.path(), root).generic_string();
                std::string line;
                for (int n = 1; std::getline(code, line); n++)
                    lines.push_back({file, n, line});
            }
        }
        return lines;
    }();
    return all;
}

std::string where(const source_line &l) { return l.file + ":" + std::to_string(l.number) + ": " + l.text; }

TEST(fact_home, the_sources_are_there_to_be_read)
{
    ASSERT_GT(source_lines().size(), 1000u) << "no sources under " << KORVANE_SOURCE_DIR;
}

TEST(fact_home, every_fact_is_defined_in_its_home_and_copied_nowhere)
{
    for (const fact &f : facts()) {
        SCOPED_TRACE(f.name);
        const std::regex definition(f.definition), copy(f.copy);
        std::vector<std::string> defined_at, copied_at;
        for (const source_line &l : source_lines()) {
            if (std::regex_search(l.text, definition))
                defined_at.push_back(where(l));
            if (!f.home.count(l.file) && !f.other_meaning.count(l.file) && std::regex_search(l.text, copy))
                copied_at.push_back(where(l));
        }
        ASSERT_THAT(defined_at, testing::SizeIs(1)) << "the definition should be found once";
        const std::string home_file = defined_at[0].substr(0, defined_at[0].find(':'));
        EXPECT_THAT(f.home, testing::Contains(home_file)) << "defined outside its home";
        EXPECT_THAT(copied_at, testing::IsEmpty()) << "copies: call what " << *f.home.begin() << " has instead";
    }
}

// The places where the same bytes mean something else must still hold them:
// an allowance that no longer matches anything is dropped from the table.
TEST(fact_home, every_other_meaning_is_still_there)
{
    for (const fact &f : facts()) {
        const std::regex copy(f.copy);
        for (const auto &[file, why] : f.other_meaning) {
            bool found = false;
            for (const source_line &l : source_lines())
                found = found || (l.file == file && std::regex_search(l.text, copy));
            EXPECT_TRUE(found) << f.name << ": " << file << " (" << why << ") holds no such bytes any more";
        }
    }
}

} // namespace
