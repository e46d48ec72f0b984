/*
 * Fixes the text of Error::report. One cause is printed under "Caused by:" without a number. Two
 * or more causes are numbered from 0, starting with the one nearest the top. to_string joins the
 * chain on one line with ": ".
 */
#include <gtest/gtest.h>

#include "util/error.hpp"

using korvane::Error;

TEST(ErrorReport, Chains) {
    struct Case {
        Error err;
        std::string want;
    };
    const Case cases[] = {
        {Error("plain"), "plain"},
        {Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
        {Error("root").context("mid").context("top"), "top\n\nCaused by:\n    0: mid\n    1: root"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.report(), c.want);
    EXPECT_EQ(Error("root").context("top").to_string(), "top: root");
}
