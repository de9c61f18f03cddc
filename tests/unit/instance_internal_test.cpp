// The instance record's own fields, which no host sees.
#include <gtest/gtest.h>

#include "counting_heap.h"
#include "filter/filter_proc.h"
#include "standins/winplat.h"

namespace {

TEST(InstanceRecord, FreshRecordIsZeroWithSelfSet) {
    FilterProc* proc = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(proc->self, proc);
    EXPECT_EQ(proc->nextEntry, 0);
    EXPECT_EQ(proc->hostIO, nullptr);
    EXPECT_EQ(proc->rangeIO, nullptr);
    EXPECT_EQ(proc->archiveIO, nullptr);
    EXPECT_EQ(proc->archiveType, 0u);
    EXPECT_EQ(proc->entryType, 0u);
    EXPECT_EQ(proc->sectionAttr, 0u);
    EXPECT_EQ(proc->seekFn, nullptr);
    EXPECT_EQ(proc->tellFn, nullptr);
    for (SoRoutine slot : proc->soRtns) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(proc->user1, 0u);
    EXPECT_EQ(proc->user2, 0u);
    VwFreeProc(proc);
}

TEST(InstanceRecord, LocalUpPutsThePlaceholderInEverySlot) {
    FilterProc* proc = VwAllocProc();
    uintptr_t value = 0;
    VwSetUser(1, 2, proc);
    VwLocalUp(7, &value, proc);
    for (SoRoutine slot : proc->soRtns) EXPECT_EQ(slot, reinterpret_cast<SoRoutine>(&SODummy));
    EXPECT_EQ(proc->user1, 1u);
    VwSetSoRtn(141, reinterpret_cast<void*>(&VwGetRtns), proc);
    VwSetSoRtn(1, reinterpret_cast<void*>(&VwGetRtns), proc);
    EXPECT_EQ(proc->soRtns[140], reinterpret_cast<SoRoutine>(&VwGetRtns));
    EXPECT_EQ(proc->soRtns[0], reinterpret_cast<SoRoutine>(&VwGetRtns));
    EXPECT_EQ(proc->soRtns[1], reinterpret_cast<SoRoutine>(&SODummy));
    VwFreeProc(proc);
}

// VwFreeProc gives back the block that `self` names, once; the address
// passed in only leads to the record. A second live instance shows that
// no other block of the heap is taken instead.
TEST(InstanceRecord, FreeReleasesTheSelfBlockOnce) {
    if (!th::CountingHeap::Supported()) GTEST_SKIP() << "the process heap is not interposable here";
    th::CountingHeap::Reset();
    const long liveAtStart = th::CountingHeap::Counts().live;
    FilterProc* proc = VwAllocProc();
    FilterProc* other = VwAllocProc();
    ASSERT_NE(proc, nullptr);
    ASSERT_NE(other, nullptr);
    const th::HeapCounts before = th::CountingHeap::Counts();
    ASSERT_EQ(before.live, liveAtStart + 2);

    FilterProc copy = *proc;  // not a heap block; its self still names proc
    VwFreeProc(&copy);
    const th::HeapCounts after = th::CountingHeap::Counts();
    EXPECT_EQ(after.frees - before.frees, 1);
    EXPECT_EQ(after.badFrees, before.badFrees) << "freed a block the heap never handed out";
    EXPECT_EQ(after.live, before.live - 1);

    // The heap no longer holds proc's block and still holds the other one.
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, proc)) << "the block freed was not the instance's";
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, other)) << "the other instance's block was freed";
    EXPECT_EQ(th::CountingHeap::Counts().live, liveAtStart);
}

TEST(InstanceRecord, FreeWithSelfNullReleasesNothing) {
    if (!th::CountingHeap::Supported()) GTEST_SKIP() << "the process heap is not interposable here";
    th::CountingHeap::Reset();
    FilterProc empty{};
    VwFreeProc(&empty);
    const th::HeapCounts counts = th::CountingHeap::Counts();
    EXPECT_EQ(counts.frees, 0);
    EXPECT_EQ(counts.badFrees, 0) << "a free of null, or of the record's own address, was made";
}

}  // namespace
