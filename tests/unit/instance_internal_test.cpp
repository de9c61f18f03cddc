// The instance record's own fields, which no host sees.
#include <gtest/gtest.h>

#include "instance/filter_proc.h"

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

TEST(InstanceRecord, FreeUsesSelfNotTheAddressPassed) {
    FilterProc* proc = VwAllocProc();
    FilterProc copy = *proc;  // a copy whose self still names the heap block
    VwFreeProc(&copy);        // releases the block; a wrong free would crash or leak under the sanitizers

    FilterProc empty{};       // self null: releases nothing
    VwFreeProc(&empty);
}

}  // namespace
