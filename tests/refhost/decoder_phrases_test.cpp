// The phrases the backends read failures from, where a decoding library
// says them only in words, against the installed libraries: each phrase is
// in the library's own text, and the archive that makes the library say it
// fails as the table says.
#include <archive.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mspack.h>

#include <fstream>
#include <iterator>
#include <string>

#include "filter_harness.h"
#include "refhost/cabinet/mspack_phrases.h"
#include "refhost/sevenzip/libarchive_errors.h"

namespace rt {
namespace {

// The bytes of the file that holds `symbol`'s code: the shared library, or
// this program when the library is linked in.
std::string CodeHolding(void* symbol) {
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
    std::ifstream in(info.dli_fname, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DecoderPhrases, EveryLibarchivePhraseIsInTheInstalledLibrary) {
    const std::string code = CodeHolding(reinterpret_cast<void*>(&archive_read_support_format_7zip));
    ASSERT_FALSE(code.empty());
    for (const refhost::LibarchivePhrase& row : refhost::LibarchivePhrases())
        EXPECT_NE(code.find(row.phrase), std::string::npos) << "libarchive no longer says '" << row.phrase << "'";
}

TEST(DecoderPhrases, EveryLibmspackPhraseIsInTheInstalledLibrary) {
    const std::string code = CodeHolding(reinterpret_cast<void*>(&mspack_create_cab_decompressor));
    ASSERT_FALSE(code.empty());
    for (const char* phrase : refhost::SetIncompletePhrases())
        EXPECT_NE(code.find(phrase), std::string::npos) << "libmspack no longer says '" << phrase << "'";
}

// One archive per libarchive phrase, made by 7zz with a coder libarchive's
// 7z reader does not take; its entry fails to read with that phrase, as the
// kind the table gives it.
struct PhraseCase {
    const char* phrase;
    std::vector<std::string> method;
};

TEST(DecoderPhrases, EachLibarchivePhraseClassifiesItsArchive) {
    const PhraseCase cases[] = {
        {"Unknown codec ID", {"-m0=Swap4"}},
        {"Unexpected codec ID", {"-m0=Delta:4"}},
    };
    ASSERT_EQ(std::size(cases), refhost::LibarchivePhrases().size()) << "a case for every phrase";
    for (const refhost::LibarchivePhrase& row : refhost::LibarchivePhrases()) {
        SCOPED_TRACE(row.phrase);
        const PhraseCase* chosen = nullptr;
        for (const PhraseCase& c : cases) {
            if (std::string(c.phrase) == row.phrase) chosen = &c;
        }
        ASSERT_NE(chosen, nullptr);
        ScratchDir dir;
        WriteFile(dir / "in" / "data.bin", std::string(4096, 'x'));
        std::vector<std::string> args = {
            "7zz", "a", "-bso0", "-bsp0", (dir / "a.7z").string(), (dir / "in" / "data.bin").string()};
        args.insert(args.begin() + 2, chosen->method.begin(), chosen->method.end());
        ASSERT_EQ(RunTool(args).exitCode, 0);
        OpenedFile opened(dir / "a.7z");
        ASSERT_EQ(opened.openCode(), 0) << opened.failure().message;
        refhost::ListEnd end{};
        const std::vector<refhost::Row> rows = opened.List(&end);
        ASSERT_EQ(rows.size(), 1u);
        std::string bytes;
        EXPECT_NE(opened.Extract(rows[0].number, &bytes), 0);
        const refhost::Diagnostic why = opened.failure();
        EXPECT_EQ(why.kind, row.kind) << why.message;
        EXPECT_NE(why.message.find(row.phrase), std::string::npos) << why.message;
    }
}

}  // namespace
}  // namespace rt
