// Camera passwords at rest: encrypted under the host's key file, old plain values readable.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "cameras/camera_secret.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::cameras {
namespace {

TEST(CameraSecret, EncryptedUnderAPrivateKeyFile) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_DATA_DIR", dir.path().string() + "/identity");
  auto stored = protect_camera_password("Cam#2026");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->starts_with("enc1:"));
  EXPECT_EQ(stored->find("Cam#2026"), std::string::npos);
  EXPECT_NE(*protect_camera_password("Cam#2026"), *stored);  // a new nonce each time
  EXPECT_EQ(reveal_camera_password(*stored).value(), "Cam#2026");
  EXPECT_EQ(protect_camera_password("").value(), "");

  struct stat st {};
  ASSERT_EQ(::stat(camera_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  EXPECT_EQ(reveal_camera_password("plain-old").value(), "plain-old");  // stored before protection
  std::string tampered = *stored;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(reveal_camera_password(tampered).error().message, "攝影機密碼無法解開，請重新輸入密碼");
  EXPECT_EQ(reveal_camera_password("enc1:%%").error().message, "攝影機密碼無法解開，請重新輸入密碼");

  // Another host's key (or a lost key file) cannot open it.
  std::filesystem::remove(camera_key_path());
  EXPECT_EQ(reveal_camera_password(*stored).error().message, "攝影機密碼無法解開，請重新輸入密碼");
}

}  // namespace
}  // namespace veko::cameras
