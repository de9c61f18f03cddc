#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

TEST(Memory, PageSizeIsAPowerOfTwo) {
    const size_t page = platform::PageSize();
    EXPECT_GE(page, 4096u);
    EXPECT_EQ(page & (page - 1), 0u);
}

bool All(const uint8_t* bytes, size_t count, uint8_t value) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != value) return false;
    return true;
}

// Mapped pages start as zeros; those given back read as zeros and can be
// written again, while their neighbours keep their bytes.
TEST(Memory, PagesGivenBackReadAsZeros) {
    const size_t page = platform::PageSize();
    auto* block = static_cast<uint8_t*>(platform::MapPages(4 * page));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(All(block, 4 * page, 0));
    std::memset(block, 0xAB, 4 * page);

    platform::DiscardPages(block + page, 2 * page);
    EXPECT_TRUE(All(block, page, 0xAB));
    EXPECT_TRUE(All(block + page, 2 * page, 0));
    EXPECT_TRUE(All(block + 3 * page, page, 0xAB));

    std::memset(block + page, 0x5C, page);
    EXPECT_TRUE(All(block + page, page, 0x5C));
    EXPECT_TRUE(All(block + 2 * page, page, 0));
    platform::UnmapPages(block, 4 * page);
}

// An odd size is whole pages too: the last, partial one is there whole.
TEST(Memory, MappedSizeRoundsUpToPages) {
    const size_t page = platform::PageSize();
    auto* block = static_cast<uint8_t*>(platform::MapPages(page + 1));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x11, 2 * page);
    EXPECT_TRUE(All(block, 2 * page, 0x11));
    platform::UnmapPages(block, page + 1);
}

TEST(Memory, HeapBlockSizeHoldsWhatWasAsked) {
    for (const size_t size : {size_t{1}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
        void* block = std::malloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_GE(platform::HeapBlockSize(block), size);
        EXPECT_LT(platform::HeapBlockSize(block), size + 4096) << "not the size of some other block";
        std::free(block);
    }
}

}  // namespace
