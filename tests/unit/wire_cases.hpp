#pragma once
// Table rows for the wire readers: a payload and either the record it must
// read as or a fragment of the fault its refusal must name.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace velorin::wire::testing {

struct Refused {
  std::string fault;  // must appear in the error's message
};

template <class T>
struct Row {
  std::string payload;
  std::variant<T, Refused> expect;
};

template <class T, class Parse>
void check_rows(Parse parse, const std::vector<Row<T>>& rows) {
  for (const Row<T>& row : rows) {
    SCOPED_TRACE(::testing::Message() << "payload: " << row.payload);
    const Result<T> got = parse(row.payload);
    if (const T* want = std::get_if<T>(&row.expect)) {
      if (!got) {
        ADD_FAILURE() << "refused: " << got.error().display();
      } else {
        EXPECT_TRUE(*got == *want) << "read, but not as the expected record";
      }
    } else {
      const std::string& fault = std::get<Refused>(row.expect).fault;
      if (got) {
        ADD_FAILURE() << "accepted, expected a refusal naming: " << fault;
      } else {
        EXPECT_NE(got.error().display().find(fault), std::string::npos)
            << "fault: " << got.error().display() << "\nexpected to contain: " << fault;
      }
    }
  }
}

// `levels` nested arrays, the innermost empty.
inline std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace velorin::wire::testing
