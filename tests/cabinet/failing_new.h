// The test program's operator new, which can be made to fail: once armed,
// the allocation after `n` more successful ones throws std::bad_alloc (the
// nothrow forms return null), on any thread; unless `once`, so does every
// later one until disarmed.
#pragma once

namespace cabtest {

void FailNewAfter(long n, bool once);
void DisarmNew();
// Whether an armed failure was reached since the last FailNewAfter.
bool NewFailed();

}  // namespace cabtest
