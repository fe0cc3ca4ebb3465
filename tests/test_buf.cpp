// SPDX-License-Identifier: MIT
// test_buf.cpp -- the growable byte buffer: capacity rule, formatting, failed
// growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api.h"
#include "buf.h"
#include "tavrimel_docx.h"

namespace {

// Resets the growth hook even when an assertion ends the test early.
struct FailGrowthAfter {
    // Arms the library's growth hook with n, so the growth numbered n from here on fails: with 1,
    // growth 0 succeeds and growth 1 fails, as GrowthHookCountsGrowthsOnly traces.
    explicit FailGrowthAfter(long n) { docx_fail_allocation_after(n); }
    // Passing -1 disarms the hook, so the buffers of later tests grow normally.
    ~FailGrowthAfter() { docx_fail_allocation_after(-1); }
};

// An empty string, a null string, a null pointer with length zero and a format that yields no
// bytes all return 0 without taking a block, so an untouched buffer keeps data null and len and
// cap at zero.
TEST(Buf, AppendingNothingAllocatesNothing) {
    docx_buf b;
    EXPECT_EQ(docx_buf_append_cstr(&b, ""), 0);
    EXPECT_EQ(docx_buf_append_cstr(&b, nullptr), 0);
    EXPECT_EQ(docx_buf_append(&b, nullptr, 0), 0);
    EXPECT_EQ(docx_buf_printf(&b, "%s", ""), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
}

struct CapacityCase {
    std::vector<size_t> appends;  // sizes appended one after the other
    // The capacity the buffer must have once every append is done.
    size_t cap;
};

class Capacity : public testing::TestWithParam<CapacityCase> {};

// The capacity is the smallest power of two from 256 up that holds the length plus the NUL: 255
// bytes need 256 and fit, while 256 bytes need 257 and take 512.
TEST_P(Capacity, DoublesFrom256AndKeepsRoomForTheNul) {
    docx_buf b;
    std::string expect;
    // Each append uses the next letter, so bytes that a growth loses or copies out of order show
    // up in the comparison with expect.
    char fill = 'a';
    for (size_t n : GetParam().appends) {
        std::string bytes(n, fill++);
        ASSERT_EQ(docx_buf_append(&b, bytes.data(), bytes.size()), 0);
        expect += bytes;
    }
    EXPECT_EQ(b.cap, GetParam().cap);
    EXPECT_EQ(b.view(), expect);
    // The byte after the length is the NUL that every growth leaves room for.
    EXPECT_EQ(b.data[b.len], 0);
}

// Traced: {255, 1} reaches 256 bytes and so 512; {1, 1000} needs 1002, giving 1024; (2 << 20) - 1
// bytes need exactly 2 MiB; {3 << 20, 1 << 20} takes 4 MiB for the first append and 8 MiB once 4
// MiB plus the NUL is needed.
INSTANTIATE_TEST_SUITE_P(Buf, Capacity,
                         testing::Values(CapacityCase{{1}, 256}, CapacityCase{{255}, 256},
                                         CapacityCase{{256}, 512},  // the NUL is byte 257
                                         CapacityCase{{300}, 512}, CapacityCase{{255, 1}, 512},
                                         CapacityCase{{1, 1000}, 1024}, CapacityCase{{5000}, 8192},
                                         CapacityCase{{100, 100, 100, 100, 100}, 512},
                                         CapacityCase{{(2 << 20) - 1}, 2 << 20},
                                         CapacityCase{{3 << 20, 1 << 20}, 8 << 20}));

// Arrays held in a buffer keep their entries past its length, in room that
// reserve gave: every growth keeps them.
TEST(Buf, ReservedBytesPastTheLengthSurviveGrowth) {
    // Each pair grows a reserved block once, from small sizes and between megabyte sizes.
    const std::pair<size_t, size_t> growths[] = {
        {1000, 5000}, {1 << 20, 3 << 20}, {3 << 20, 9 << 20}};
    for (auto [first, then] : growths) {
        docx_buf b;
        ASSERT_EQ(docx_buf_reserve(&b, first), 0);
        // These bytes go straight into the block while len stays 0, so the check below passes only
        // if growth copies more than the length. The period 251 keeps the pattern from lining up
        // with power-of-two block sizes.
        for (size_t i = 0; i < first; ++i) b.data[i] = static_cast<char>(i % 251);
        ASSERT_EQ(docx_buf_reserve(&b, then), 0);
        ASSERT_GE(b.cap, then);
        size_t i = 0;
        while (i < first && b.data[i] == static_cast<char>(i % 251)) ++i;
        EXPECT_EQ(i, first) << "growth from " << first << " to " << then;
    }
}

// Reserving 1000 rounds up to 1024, and a later reserve of exactly the capacity reuses that block
// instead of growing it.
TEST(Buf, ReserveKeepsALargeEnoughBlock) {
    docx_buf b;
    ASSERT_EQ(docx_buf_reserve(&b, 1000), 0);
    EXPECT_EQ(b.cap, 1024u);
    char *block = b.data;
    ASSERT_EQ(docx_buf_reserve(&b, 1024), 0);
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.cap, 1024u);
}

TEST(Buf, PrintfShortAndLongTextsGiveTheFormattedBytes) {
    // The sizes straddle 512, so formatted results fall on both sides of the local array's limit,
    // with the "|42" tail added behind the "head:" already held.
    for (size_t n :
         {size_t{0}, size_t{1}, size_t{510}, size_t{511}, size_t{512}, size_t{513}, size_t{5000}}) {
        SCOPED_TRACE(n);
        std::string arg(n, 'x');
        docx_buf b;
        ASSERT_EQ(docx_buf_append_cstr(&b, "head:"), 0);
        ASSERT_EQ(docx_buf_printf(&b, "%s|%d", arg.c_str(), 42), 0);
        EXPECT_EQ(b.view(), "head:" + arg + "|42");
        EXPECT_EQ(b.data[b.len], 0);
    }
    // 511 bytes fit the local array; 512 are formatted a second time.
    for (size_t n : {size_t{511}, size_t{512}}) {
        docx_buf b;
        std::string arg(n, 'y');
        ASSERT_EQ(docx_buf_printf(&b, "%s", arg.c_str()), 0);
        EXPECT_EQ(b.view(), arg);
        // The NUL must follow the bytes both when one pass suffices and when the text is formatted
        // again.
        EXPECT_EQ(b.data[n], 0);
    }
}

// grow must need a block larger than the 256-byte one that "kept" sits in.
struct FailedGrowthCase {
    const char *name;
    int (*grow)(docx_buf *);
};

// Three ways to outgrow the first block: 300 appended bytes, a 600-digit number, and a reserve of
// 100000.
const FailedGrowthCase failed_growth_cases[] = {
    {"append",
     [](docx_buf *b) {
         std::string big(300, 'z');
         return docx_buf_append(b, big.data(), big.size());
     }},
    {"printf", [](docx_buf *b) { return docx_buf_printf(b, "%0600d", 7); }},
    {"reserve", [](docx_buf *b) { return docx_buf_reserve(b, 100000); }},
};

TEST(Buf, FailedGrowthKeepsTheContentsAndMarksTheBuffer) {
    for (const FailedGrowthCase &c : failed_growth_cases) {
        SCOPED_TRACE(c.name);
        docx_buf b;
        ASSERT_EQ(docx_buf_append_cstr(&b, "kept"), 0);
        char *block = b.data;
        size_t cap = b.cap;
        // An earlier message is set first, so the check below shows that a failed growth replaces
        // it.
        docx_set_error("earlier message");
        {
            // With 0 the very next growth fails; leaving the scope disarms the hook before the
            // checks run.
            FailGrowthAfter hook(0);
            EXPECT_EQ(c.grow(&b), -1);
        }
        EXPECT_TRUE(b.failed);
        EXPECT_STREQ(docx_last_error(), "out of memory");
        // The old block and capacity stay in place, so a failed growth neither loses nor frees
        // anything.
        EXPECT_EQ(b.data, block);
        EXPECT_EQ(b.cap, cap);
        EXPECT_EQ(b.view(), "kept");
        // Appends that need no growth still work, but the mark stays.
        EXPECT_EQ(docx_buf_append_cstr(&b, "!"), 0);
        EXPECT_EQ(b.view(), "kept!");
        // Clearing does not reset the failure mark; only release returns the buffer to its fresh
        // state.
        docx_buf_clear(&b);
        EXPECT_TRUE(b.failed);
        b.release();
        EXPECT_FALSE(b.failed);
    }
}

TEST(Buf, PrependMovesTheContentsBehindTheBytes) {
    // Each case gives the contents before, the bytes prepended and the expected result.
    struct Case {
        std::string before, bytes, after;
    } cases[] = {
        {"", "head", "head"},
        {"body", "", "body"},
        {"body", "head ", "head body"},
        {std::string(300, 'b'), "h", std::string("h").append(300, 'b')},  // grows the block
    };
    for (const Case &c : cases) {
        docx_buf b;
        docx_buf_append_sv(&b, c.before);
        ASSERT_EQ(docx_buf_prepend(&b, c.bytes), 0);
        EXPECT_EQ(b.view(), c.after);
        // With nothing before and nothing prepended no block exists, so the NUL is checked only
        // when one does.
        if (b.data) {
            EXPECT_EQ(b.data[b.len], 0);
        }
    }
    docx_buf b;
    // 255 bytes plus the NUL fill the 256-byte block exactly, so any prepend needs growth, which
    // the hook below then fails while the contents stay.
    docx_buf_append_sv(&b, std::string(255, 'b'));  // fills the first block
    FailGrowthAfter fail(0);
    EXPECT_EQ(docx_buf_prepend(&b, "head"), -1);
    EXPECT_TRUE(b.failed);
    EXPECT_EQ(b.view(), std::string(255, 'b'));
}

// Only growths advance the hook's count; appends that fit the block do not.
TEST(Buf, GrowthHookCountsGrowthsOnly) {
    docx_buf b;
    FailGrowthAfter hook(1);
    ASSERT_EQ(docx_buf_append_cstr(&b, "a"), 0);                            // growth 0
    // "a" plus 200 bytes is 201, which with the NUL still fits the 256-byte block.
    ASSERT_EQ(docx_buf_append(&b, std::string(200, 'b').data(), 200), 0);   // no growth
    // 301 bytes plus the NUL exceed 256, so this is growth 1 and it fails, leaving len at 201.
    EXPECT_EQ(docx_buf_append(&b, std::string(100, 'c').data(), 100), -1);  // growth 1
    EXPECT_EQ(b.len, 201u);
    docx_buf other;
    EXPECT_EQ(docx_buf_append_cstr(&other, "fine"), 0);  // the hook fired once only
}

// A source marked failed is refused and its mark passes to the target, so a failure in one buffer
// is kept when it is copied into another.
TEST(Buf, AppendingAFailedBufferMarksTheTarget) {
    docx_buf src, dst;
    ASSERT_EQ(docx_buf_append_cstr(&src, "part"), 0);
    src.failed = true;
    EXPECT_EQ(docx_buf_append_buf(&dst, &src), -1);
    EXPECT_TRUE(dst.failed);

    docx_buf ok, into;
    ASSERT_EQ(docx_buf_append_cstr(&ok, "whole"), 0);
    EXPECT_EQ(docx_buf_append_buf(&into, &ok), 0);
    EXPECT_EQ(into.view(), "whole");
    EXPECT_FALSE(into.failed);
}

// After clear the same 256-byte block is reused, with len 0 and a NUL at its start.
TEST(Buf, ClearKeepsTheBlock) {
    docx_buf b;
    ASSERT_EQ(docx_buf_append_cstr(&b, "some text"), 0);
    char *block = b.data;
    docx_buf_clear(&b);
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.cap, 256u);
    EXPECT_EQ(b.len, 0u);
    EXPECT_STREQ(b.data, "");
    ASSERT_EQ(docx_buf_append_cstr(&b, "again"), 0);
    EXPECT_EQ(b.view(), "again");
}

// Every way of adding bytes, in a long random mix with clears and room
// reserved ahead: the buffer always holds what a string given the same
// operations holds, followed by its NUL.
TEST(Buf, RandomMixesOfOperationsKeepTheBytes) {
    // A fixed seed makes every run, and any failing step, repeat exactly.
    std::mt19937 rng(20261210);
    docx_buf b;
    std::string model;
    for (int step = 0; step < 3000; ++step) {
        // About one step in three uses up to 200000 bytes, forcing repeated growth; the rest stay
        // under 64.
        size_t n = rng() % 3 == 0 ? rng() % 200000 : rng() % 64;
        std::string bytes(n, static_cast<char>('a' + step % 26));
        // Cases 4 to 7 all append plain bytes, so half of the steps do that.
        switch (rng() % 8) {
            case 0:
                ASSERT_EQ(docx_buf_prepend(&b, bytes), 0);
                model.insert(0, bytes);
                break;
            case 1:
                ASSERT_EQ(docx_buf_printf(&b, "%s#%d", bytes.c_str(), step), 0);
                model += bytes + "#" + std::to_string(step);
                break;
            case 2:
                // Reserving up to 6 MiB ahead changes only the capacity, so the model is left as
                // it is.
                ASSERT_EQ(docx_buf_reserve(&b, b.len + rng() % (size_t{6} << 20)), 0);
                break;
            case 3:
                // Clearing on only one in ten of these steps lets the buffer grow large between
                // clears.
                if (rng() % 10 == 0) {
                    docx_buf_clear(&b);
                    model.clear();
                }
                break;
            default:
                ASSERT_EQ(docx_buf_append_sv(&b, bytes), 0);
                model += bytes;
                break;
        }
        ASSERT_EQ(b.len, model.size()) << "step " << step;
        // data is null only while no block has been taken yet, so the NUL is checked once one
        // exists.
        if (b.data) {
            ASSERT_EQ(b.data[b.len], 0) << "step " << step;
        }
    }
    EXPECT_EQ(b.view(), model);
}

// release passes the block to the returned docx_heap, which then owns it, and leaves the buffer
// empty.
TEST(Buf, ReleaseHandsTheTextOver) {
    docx_buf b;
    ASSERT_EQ(docx_buf_append_cstr(&b, "mine"), 0);
    docx_heap block = b.release();
    EXPECT_STREQ(block.get(), "mine");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.cap, 0u);
}

}  // namespace
