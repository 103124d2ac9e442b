// Result: a value or an error, never both, whichever types they are; reading the wrong side
// aborts instead of handing out a default.
#include "result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace addons {
namespace {

struct Failure {
    std::string name;
    std::string text;
};

// Both returns convert implicitly: the int takes the value constructor, the Unexpected<Failure>
// the error one. '7' gives '7' - '0' = 7.
Result<int, Failure> parse_digit(char c) {
    if (c < '0' || c > '9') return unexpected(Failure{"NotADigit", std::string(1, c)});
    return c - '0';
}

TEST(Result, HoldsTheValueOrTheErrorWithItsContext) {
    struct Case {
        char input;
        bool ok;
        int value;
        const char* error_text;
    };
    // '/' is the character just before '0', so it tests the lower bound of the digit check; 'x'
    // lies above '9'.
    const std::vector<Case> cases = {
        {'0', true, 0, ""}, {'7', true, 7, ""}, {'x', false, -1, "x"}, {'/', false, -1, "/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.input));
        auto result = parse_digit(c.input);
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_EQ(static_cast<bool>(result), c.ok);
        // value_or() may be called on either side. The fallback -1 can't be a digit, so seeing it
        // proves that no value was held.
        EXPECT_EQ(result.value_or(-1), c.value);
        if (c.ok) {
            EXPECT_EQ(*result, c.value);
        } else {
            EXPECT_EQ(result.error().name, "NotADigit");
            EXPECT_EQ(result.error().text, c.error_text);
        }
    }
}

TEST(Result, KeepsAValueAndAnErrorOfTheSameTypeApart) {
    // The bare string picks the value alternative and the Unexpected wrapper the error one; the
    // variant is built by index, so two equal types stay distinct.
    Result<std::string, std::string> value = std::string("value");
    Result<std::string, std::string> error = unexpected(std::string("error"));
    EXPECT_TRUE(value.ok());
    EXPECT_EQ(*value, "value");
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(error.error(), "error");
}

TEST(Result, MovesAValueThatCannotBeCopiedOut) {
    Result<std::unique_ptr<int>, Failure> result = std::make_unique<int>(42);
    // std::move selects the && overload of value(), which moves the pointer out. On a plain
    // lvalue, value() yields a reference, and the initialisation would need the copy that
    // unique_ptr lacks.
    std::unique_ptr<int> owned = std::move(result).value();
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, 42);
}

TEST(Result, OfVoidIsASuccessOrAnError) {
    Result<void, Failure> success;
    Result<void, Failure> failure = unexpected(Failure{"Failed", "why"});
    EXPECT_TRUE(success.ok());
    EXPECT_FALSE(failure.ok());
    EXPECT_EQ(failure.error().text, "why");
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
    // The statement runs in a child process, whose standard error must match the regular
    // expression; hence the escaped parentheses.
    EXPECT_DEATH((void)parse_digit('x').value(), "value\\(\\) of an error");
    EXPECT_DEATH((void)parse_digit('1').error(), "error\\(\\) of a value");
    using Status = Result<void, Failure>;
    // The alias is needed because the comma in Result<void, Failure> would split the macro's
    // arguments.
    EXPECT_DEATH((void)Status().error(), "error\\(\\) of a success");
}

}  // namespace
}  // namespace addons
