/*
 * Exercises storing a person's photo and thumbnail and reading them back as JSON. Each test starts
 * from a new database with person 7 and the photo feature switched on. save() encodes raw bytes to
 * base64 and passes them to save_person_photo, while stored() reports the sizes and the editor
 * found in the table, which shows whether a refused call changed anything.
 */
#include "person_photos.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

// A JPEG of exactly `size` bytes: start marker, filler, end marker.
std::string jpeg(std::size_t size) {
  // The size must be at least 3, since bytes 0 to 2 are written unconditionally.
  std::string b(size, '\x11');
  b[0] = '\xFF', b[1] = '\xD8', b[2] = '\xFF';
  b[size - 2] = '\xFF', b[size - 1] = '\xD9';
  return b;
}

class PersonPhotos : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->exec_script(
        "INSERT INTO users(user_no,name) VALUES(7,'王小明');"
        "INSERT INTO app_settings(key,value) VALUES('photos_enabled','1');"));
  }
  std::string save(std::int64_t user_no, const std::string& photo, const std::string& thumb) {
    auto r = save_person_photo(*conn_, user_no, base64_encode(photo), base64_encode(thumb), "boss");
    return r ? "stored" : r.error().message;
  }
  // The COALESCE around the subquery makes a missing row read as "none", and a failed query gives
  // "?".
  std::string stored() {
    return conn_
        ->query_value<std::string>(
            "SELECT COALESCE((SELECT length(photo)||'+'||length(thumb)||' '||updated_by FROM "
            "person_photos WHERE user_no=7),'none')")
        .value_or("?");
  }

  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(PersonPhotos, LimitsAreInclusiveAndARefusalKeepsTheStoredPhoto) {
  // 204800 bytes is 200 x 1024 and 32768 is 32 x 1024. Both limits are met exactly here and
  // exceeded by one byte below.
  EXPECT_EQ(save(7, jpeg(204800), jpeg(32768)), "stored");
  EXPECT_EQ(stored(), "204800+32768 boss");
  // This is also over the size limit, so the format message shows which check comes first.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(300000, '\0');
  struct Case {
    const char* what;
    std::string photo, thumb, refusal;
  } refused[] = {
      {"photo one byte over", jpeg(204801), jpeg(100), "照片檔案過大，請重新選擇圖片"},
      {"thumb one byte over", jpeg(100), jpeg(32769), "照片檔案過大，請重新選擇圖片"},
      {"png, format before size", png, jpeg(100), "照片格式無效，請重新選擇圖片"},
      {"cut short", jpeg(100).substr(0, 99), jpeg(100), "照片格式無效，請重新選擇圖片"},
      {"four bytes", "\xFF\xD8\xFF\xD9", jpeg(100), "照片格式無效，請重新選擇圖片"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(save(7, c.photo, c.thumb), c.refusal) << c.what;
    EXPECT_EQ(stored(), "204800+32768 boss") << c.what;
  }
  auto bad_text = save_person_photo(*conn_, 7, "!!!!", base64_encode(jpeg(10)), "boss");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message, "檔案內容編碼無效");
}

TEST_F(PersonPhotos, UnknownPositionAndSwitchedOffFeature) {
  EXPECT_EQ(save(8, jpeg(100), jpeg(50)), "找不到這位人員");
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM person_photos").value_or(-1), 0);

  EXPECT_EQ(save(7, jpeg(100), jpeg(50)), "stored");
  ASSERT_TRUE(conn_->exec_script("UPDATE app_settings SET value='0' WHERE key='photos_enabled'"));
  EXPECT_EQ(save(7, jpeg(200), jpeg(50)), "人員照片功能未啟用");
  // A photo was stored above, yet the answer carries null while the feature is off.
  EXPECT_EQ(person_photo_json(*conn_, 7).value_or(""), R"({"ok":true,"enabled":false,"photo":null})");
}

}  // namespace
}  // namespace veko
