// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/vcl/SysUtils.h"
#include "shell/Messages.h"

namespace {

// Runs the text-to-integer conversion over a table of accepted and refused texts, then checks what
// the user gets to read when it refuses. TryStrToInt reports a refusal as an empty optional and
// StrToInt as an EConvertError, whose text shell::InUserWords turns into the German message.
// ErrorReportText is checked separately, with plain strings.
struct Case {
    const char* text;
    std::optional<std::int32_t> value;
};

class IntConversion : public testing::TestWithParam<Case> {};

TEST_P(IntConversion, AcceptsExactlyTheIntegerForms) {
    const Case& c = GetParam();
    EXPECT_EQ(vcl::TryStrToInt(c.text), c.value) << '"' << c.text << '"';
}

// A hexadecimal text is read as a 32-bit pattern, so $FFFFFFFF is -1, while the decimal 2147483648
// is refused. Leading zeros do not count towards the width: $000000001 has nine digits and is 1,
// $100000000 needs a 33rd bit.
INSTANTIATE_TEST_SUITE_P(
    Table, IntConversion,
    testing::Values(Case{"0", 0}, Case{"500", 500}, Case{"-20", -20}, Case{"+7", 7}, Case{"007", 7},
                    Case{"2147483647", 2147483647}, Case{"2147483648", std::nullopt}, Case{"-2147483648", INT32_MIN},
                    Case{"-2147483649", std::nullopt}, Case{"99999999999999999999", std::nullopt}, Case{"   250", 250},
                    Case{"250 ", std::nullopt}, Case{" ", std::nullopt}, Case{"", std::nullopt},
                    Case{"\t1", std::nullopt}, Case{"- 1", std::nullopt}, Case{"+", std::nullopt},
                    Case{"-", std::nullopt}, Case{"2,5", std::nullopt}, Case{"abc", std::nullopt},
                    Case{"1e3", std::nullopt}, Case{"$1F4", 500}, Case{"$1f5", 501}, Case{"  $A", 10},
                    Case{"$FFFFFFFF", -1}, Case{"$80000000", INT32_MIN}, Case{"$000000001", 1},
                    Case{"$100000000", std::nullopt}, Case{"$", std::nullopt}, Case{"-$1", std::nullopt},
                    Case{"$G", std::nullopt}, Case{"0x10", std::nullopt}, Case{"１", std::nullopt}));

TEST(IntConversion, RefusalNamesTheTextInTheMessage) {
    try {
        vcl::StrToInt("2,5");
        FAIL() << "no exception";
    } catch (const vcl::EConvertError& e) {
        EXPECT_EQ(e.Text(), "2,5");
        EXPECT_STREQ(shell::InUserWords(e).what(), "'2,5' ist kein gültiger Integerwert");
    }
    EXPECT_THROW(vcl::StrToInt(""), vcl::EConvertError);
}

TEST(ErrorReportText, AddsAFullStopOnlyAfterCharactersAboveIt) {
    EXPECT_EQ(vcl::ErrorReportText("'abc' ist kein gültiger Integerwert"), "'abc' ist kein gültiger Integerwert.");
    EXPECT_EQ(vcl::ErrorReportText("Fertig."), "Fertig.");
    EXPECT_EQ(vcl::ErrorReportText("Achtung!"), "Achtung!");
    EXPECT_EQ(vcl::ErrorReportText("Wert: 5"), "Wert: 5."); // '5' sorts above '.'
    EXPECT_EQ(vcl::ErrorReportText("Grad-"), "Grad-");      // '-' sorts below '.'
    // In UTF-8 'ü' ends in byte 0xBC, which must compare as unsigned: as a signed char it would be
    // negative and sort below '.' (0x2E).
    EXPECT_EQ(vcl::ErrorReportText("Größe ü"), "Größe ü."); // non-ASCII last character
    EXPECT_EQ(vcl::ErrorReportText(""), "");
}

} // namespace
