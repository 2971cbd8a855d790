// The base layer's owners: none can be copied, each releases its resource
// once, a move hands the resource over.
#include "base/lock.h"
#include "base/owned.h"
#include "base/scope_exit.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace {

using namespace zul::base;

// A copy of an owner would release the resource twice.
template <typename T>
constexpr bool kMoveOnly =
    !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
    std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>;

static_assert(kMoveOnly<UniqueFd>);
static_assert(kMoveOnly<UniqueFree<unsigned char>>);
static_assert(kMoveOnly<UniqueFree<unsigned char[]>>);
static_assert(kMoveOnly<UniqueFile>);
static_assert(kMoveOnly<UniquePipe<>>);
static_assert(kMoveOnly<UniqueDirents>);
static_assert(kMoveOnly<SpawnActions>);
static_assert(kMoveOnly<SpawnAttributes>);
// A started program moves along whole; it is never copied or assigned.
static_assert(!std::is_copy_constructible_v<Child> && !std::is_copy_assignable_v<Child> &&
              std::is_nothrow_move_constructible_v<Child> && !std::is_move_assignable_v<Child>);
// A guard moves its action along; it is never copied or assigned.
using Guard = ScopeExit<void (*)() noexcept>;
static_assert(!std::is_copy_constructible_v<Guard> && !std::is_copy_assignable_v<Guard> &&
              std::is_nothrow_move_constructible_v<Guard> && !std::is_move_assignable_v<Guard>);
// A held lock can be neither copied nor moved.
static_assert(!std::is_copy_constructible_v<PthreadLock> &&
              !std::is_move_constructible_v<PthreadLock>);

TEST(ScopeExit, RunsOnceAtTheEndUnlessReleasedAndAMoveHandsItOver) {
    int runs = 0;
    const auto count = [&runs]() noexcept { ++runs; };
    { const ScopeExit guard(count); }
    EXPECT_EQ(runs, 1);
    {
        ScopeExit guard(count);
        guard.release();
    }
    EXPECT_EQ(runs, 1);
    {
        ScopeExit first(count);
        {
            const ScopeExit second(std::move(first));
            EXPECT_EQ(runs, 1);
        }
        EXPECT_EQ(runs, 2);
    }
    EXPECT_EQ(runs, 2) << "the moved-from guard runs nothing";
}

// F_GETFD changes nothing and fails with EBADF for a closed number, so only that error counts as
// closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // The number is kept aside because the owners are gone when it is checked after the block.
    const int raw = fds[0];
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        // The moved-from state is what is checked here.
        // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        // Covers move assignment into an empty owner, after the move construction above; the
        // descriptor must stay open through both.
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetClosesTheOldDescriptorAndReleaseKeepsIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd fd(fds[0]);
    fd.reset(fds[1]);
    EXPECT_FALSE(is_open(fds[0]));
    // release hands the number back without closing it, so the test has to close it itself at the
    // end.
    EXPECT_EQ(fd.release(), fds[1]);
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(is_open(fds[1]));
    ::close(fds[1]);
}

int closes = 0;
// Starts at a value that is neither the invalid -1 nor a possible descriptor, so it cannot pass
// for a recorded close.
int last_closed = -2;
void count_close(int h) {
    ++closes;
    last_closed = h;
}

TEST(UniqueHandle, NegativeHandleIsNeverClosed) {
    closes = 0;
    {
        const UniqueHandle<count_close> none(-1);
        EXPECT_FALSE(none.valid());
    }
    EXPECT_EQ(closes, 0);
    {
        // 7 is only a number here, since count_close closes nothing. Both owners end with this
        // block, yet the count must be 1: the moved-from one holds nothing.
        UniqueHandle<count_close> h(7);
        UniqueHandle<count_close> moved(std::move(h));
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(last_closed, 7);
}

TEST(UniqueDirents, FailedScanIsEmptyAndAListingIsFreedWithItsEntries) {
    // The pair a failed scandir leaves, a null list and -1; the count must read 0, not -1.
    const UniqueDirents failed = adopt_dirents(nullptr, -1);
    EXPECT_FALSE(failed);
    EXPECT_EQ(dirent_count(failed), 0);

    struct dirent **list = nullptr;
    const int n = ::scandir("/", &list, nullptr, alphasort);
    ASSERT_GT(n, 0);
    UniqueDirents owner = adopt_dirents(list, n);
    EXPECT_EQ(owner.get(), list);
    EXPECT_EQ(dirent_count(owner), n);
    const UniqueDirents moved = std::move(owner);
    // The count has to travel with the list, since freeing needs it to reach each entry.
    EXPECT_EQ(dirent_count(moved), n);
    EXPECT_STREQ(moved[0]->d_name, ".");
    // The leak checker of the sanitizer build sees an entry that is not freed.
}

TEST(UniqueFile, StreamIsClosedAtTheEndOfTheScope) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // fdopen makes the stream the descriptor's owner, so closing the stream closes fds[1] too
        // and the test must not.
        const UniqueFile f(::fdopen(fds[1], "w"));
        ASSERT_TRUE(f);
    }
    EXPECT_FALSE(is_open(fds[1]));
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0); // the writing end is gone
    ::close(fds[0]);
}

int pipe_closes = 0;
// Counts and still calls pclose, which also waits for the child that popen started.
int counting_pclose(std::FILE *f) {
    ++pipe_closes;
    return ::pclose(f);
}

TEST(UniquePipe, ClosesWithTheGivenFunction) {
    pipe_closes = 0;
    {
        const UniquePipe<counting_pclose> p(::popen("true", "r"));
        ASSERT_TRUE(p);
    }
    EXPECT_EQ(pipe_closes, 1);
    {
        // A null stream, as a failed popen returns, must not reach the closing function, so the
        // count stays at 1.
        const UniquePipe<counting_pclose> none(nullptr);
        EXPECT_FALSE(none);
    }
    EXPECT_EQ(pipe_closes, 1);
}

} // namespace
