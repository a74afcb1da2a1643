#pragma once

// Runs a call that must fail and returns the message it failed with.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace lintara::testing {

// Runs f, which must throw exactly an E (not a class derived from it), and
// returns the message. Anything else thrown, or nothing, fails the test.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& error) {
        EXPECT_EQ(std::type_index(typeid(error)), std::type_index(typeid(E)));
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another exception: " << error.what();
        return {};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

}  // namespace lintara::testing
