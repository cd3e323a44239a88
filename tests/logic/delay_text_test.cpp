// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/vcl/SysUtils.h"
#include "serial/DelayText.h"

namespace {

// Runs a table of delay texts through the tidying done when the field is left: each is kept,
// replaced by "0", or rejected with a conversion error.
struct Case {
    const char* text;
    std::optional<std::string> tidied; // nullopt: conversion error, text kept
};

class DelayText : public testing::TestWithParam<Case> {};

TEST_P(DelayText, IsTidiedWhenTheFieldIsLeft) {
    const Case& c = GetParam();
    if (c.tidied) {
        EXPECT_EQ(serial::TidyDelayText(c.text), *c.tidied) << '"' << c.text << '"';
    } else {
        EXPECT_THROW(serial::TidyDelayText(c.text), vcl::EConvertError) << '"' << c.text << '"';
    }
}

// The upper limit is 500, in hexadecimal too: $1F5 is 501 and becomes "0". Negative numbers stay,
// and $FFFFFFFF is -1 as a signed 32-bit number. Accepted text keeps its spelling, leading blanks
// included, but a trailing blank is an error.
INSTANTIATE_TEST_SUITE_P(Table, DelayText,
                         testing::Values(Case{"", "0"}, Case{"600", "0"}, Case{"500", "500"}, Case{"501", "0"},
                                         Case{"-20", "-20"}, Case{"   250", "   250"}, Case{"$1F4", "$1F4"},
                                         Case{"$1F5", "0"}, Case{"$FFFFFFFF", "$FFFFFFFF"}, Case{"250 ", std::nullopt},
                                         Case{"2,5", std::nullopt}, Case{"abc", std::nullopt},
                                         Case{"   ", std::nullopt}));

} // namespace
