#include <gtest/gtest.h>

#include "arcfilter/filter.h"

TEST(Frame, Placeholder) { EXPECT_EQ(VwStreamTell(), 0); }
