// Which Content-Disposition values make the web engine save a response instead of showing it: the
// guard must see every one of them, or a frame's attachment would slip past as "shown".

#include "framework/downloads.h"

#include <gtest/gtest.h>

namespace {

TEST(Downloads, AttachmentIsTheDispositionTypeInAnyCaseAndSpacing) {
  const struct {
    const char* value;
    bool attachment;
  } cases[] = {
      {"attachment", true},
      {"attachment; filename=\"parecer.pdf\"", true},
      {"ATTACHMENT;filename=x.pdf", true},
      {"  Attachment \t; filename*=UTF-8''a%C3%A7%C3%A3o.pdf", true},
      {"attachment;", true},
      {"inline", false},
      {"inline; filename=\"attachment\"", false},
      {"attachments", false},
      {"form-data; name=attachment", false},
      {"", false},
      {";attachment", false},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::is_attachment(c.value), c.attachment) << c.value;
}

}  // namespace
