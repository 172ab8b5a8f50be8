// Transfer-Encoding headers: none, or "chunked" alone, is what the server decodes.
#include "http/transfer_coding.h"

#include <gtest/gtest.h>

namespace dayfold {
namespace {

// Table-driven: each case pairs a header list with the answer expected, so a new coding is covered
// by adding one row.
TEST(TransferCoding, OnlyNoCodingOrChunkedAloneIsSupported) {
  struct Case {
    HeaderList headers;
    bool supported;
  };
  // Header names and the single "chunked" value match in any letter case and with surrounding
  // spaces or tabs, but any second coding, parameter, trailing comma, empty value or repeated
  // header is refused.
  const Case cases[] = {
      {{}, true},
      {{{"Content-Length", "5"}}, true},
      {{{"Transfer-Encoding", "chunked"}}, true},
      {{{"transfer-encoding", "Chunked"}}, true},
      {{{"Transfer-Encoding", " chunked\t"}}, true},
      {{{"Transfer-Encoding", "gzip, chunked"}}, false},
      {{{"Transfer-Encoding", "gzip"}}, false},
      {{{"Transfer-Encoding", "chunked, gzip"}}, false},
      {{{"Transfer-Encoding", "identity"}}, false},
      {{{"Transfer-Encoding", "chunked, chunked"}}, false},
      {{{"Transfer-Encoding", "chunked,"}}, false},
      {{{"Transfer-Encoding", "chunked;q=1"}}, false},
      {{{"Transfer-Encoding", ""}}, false},
      {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, false},
      {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joins the case's headers as "name: value; " so a failing expectation names its case; an
    // empty list prints nothing.
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + "; ";
    EXPECT_EQ(is_supported_transfer_coding(c.headers), c.supported) << shown;
  }
}

}  // namespace
}  // namespace dayfold
