#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "secure/secure.h"
#include "secure/stores.h"
#include "core/text.h"
#include "support/tempdir.h"

namespace ruvo::secure {
namespace {

using testing::EnvVar;
using testing::TempDir;
using testing::readText;
using testing::writeText;

class FileStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> open() {
    auto s = OpenFile(dir.path());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  std::string bin() const { return dir / "secrets.bin"; }

  TempDir dir;
  EnvVar user{"USER", "alice"};
};

TEST_F(FileStoreTest, SetGetDeleteAndTheFileFormat) {
  auto s = open();
  EXPECT_EQ(s->Backend(), "file");
  EXPECT_TRUE(Is(s->Get("refresh_token").error(), ErrSecretNotFound));
  EXPECT_TRUE(s->Delete("refresh_token")) << "deleting an absent key is no error";

  ASSERT_TRUE(s->Set("refresh_token", "rt-1"));
  ASSERT_TRUE(s->Set("device_id", std::string("\0\x01\xff", 3)));
  ASSERT_TRUE(s->Set("refresh_token", "rt-2"));
  EXPECT_EQ(*s->Get("refresh_token"), "rt-2");
  EXPECT_EQ(*s->Get("device_id"), std::string("\0\x01\xff", 3));

  // One line per key: name, tab, padded Base64 of nonce + ciphertext + tag.
  std::istringstream lines(readText(bin()));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    auto box = Base64Decode(line.substr(tab + 1));
    ASSERT_TRUE(box) << line;
    EXPECT_EQ(box->size(), 12 + (line.substr(0, tab) == "device_id" ? 3 : 4) + 16u) << line;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(readText(bin()).back(), '\n');
  for (const char* f : {"secrets.bin", ".salt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  ASSERT_TRUE(s->Delete("refresh_token"));
  EXPECT_TRUE(Is(s->Get("refresh_token").error(), ErrSecretNotFound));
  EXPECT_EQ(*s->Get("device_id"), std::string("\0\x01\xff", 3));

  // Another open on the same directory, machine and user reads the same values.
  EXPECT_EQ(*open()->Get("device_id"), std::string("\0\x01\xff", 3));
}

TEST_F(FileStoreTest, SameValueTwiceGivesDifferentLines) {
  auto s = open();
  ASSERT_TRUE(s->Set("access_token", "same"));
  std::string first = readText(bin());
  ASSERT_TRUE(s->Set("access_token", "same"));
  EXPECT_NE(readText(bin()), first);
}

// The format and the key derivation checked by an independent implementation (Python's
// cryptography package): it opens a line written here and seals one read here.
TEST_F(FileStoreTest, MatchesAnIndependentImplementation) {
  auto s = open();
  ASSERT_TRUE(s->Set("session_v1", "{\"u\":1}"));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

  const std::string script = dir / "check.py";
  writeText(script, R"PY(
import base64, hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
d, host, user, app, label = sys.argv[1:6]
salt = open(d + "/.salt", "rb").read()
key = hashlib.sha256(salt + app.encode() + host.encode() + label.encode() + user.encode()).digest()
lines = dict(l.split("\t", 1) for l in open(d + "/secrets.bin").read().split("\n") if l)
box = base64.b64decode(lines["session_v1"])
print(AESGCM(key).decrypt(box[:12], box[12:], b"session_v1").decode())
nonce = bytes(range(12))
sealed = base64.b64encode(nonce + AESGCM(key).encrypt(nonce, b"from python", b"user_email")).decode()
open(d + "/secrets.bin", "a").write("user_email\t" + sealed + "\n")
)PY");
  std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir.path() + "' '" + host + "' alice '" +
                    std::string(kAppIdentifier) + "' '" + std::string(kPlatformLabel) + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "{\"u\":1}\n");
  auto v = s->Get("user_email");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "from python");
}

TEST_F(FileStoreTest, DamagedLines) {
  auto s = open();
  ASSERT_TRUE(s->Set("refresh_token", "rt"));
  ASSERT_TRUE(s->Set("access_token", "at"));
  std::string good = readText(bin());
  auto lineOf = [&](const std::string& key) {
    size_t at = good.find(key + "\t");
    return good.substr(at, good.find('\n', at) - at);
  };
  const std::string rtLine = lineOf("refresh_token");
  const std::string atBase64 = lineOf("access_token").substr(std::string("access_token\t").size());
  std::string tampered = *Base64Decode(atBase64);
  tampered.back() ^= 1;

  struct Case {
    const char* what;
    std::string file;
    const char* key;
    std::string wantText;  // the error, or the value when it starts with "value:"
  } cases[] = {
      {"line without a tab skipped, blanks trimmed", "garbage line\n\n  " + rtLine + "  \r\n", "refresh_token",
       "value:rt"},
      {"not Base64", "access_token\t@@@\n", "access_token", "secure: запись повреждена: \"access_token\""},
      {"shorter than a nonce", "access_token\t" + Base64Encode(std::string(11, 'x')) + "\n", "access_token",
       "secure: запись повреждена: \"access_token\""},
      {"tag does not verify", "access_token\t" + Base64Encode(tampered) + "\n", "access_token",
       "secure: запись повреждена: \"access_token\": cipher: message authentication failed"},
      {"sealed for another key", "access_token\t" + rtLine.substr(rtLine.find('\t') + 1) + "\n", "access_token",
       "secure: запись повреждена: \"access_token\": cipher: message authentication failed"},
      {"missing key", rtLine + "\n", "access_token", "secure: запись не найдена"},
  };
  for (const auto& c : cases) {
    writeText(bin(), c.file);
    auto v = s->Get(c.key);
    if (c.wantText.starts_with("value:")) {
      ASSERT_TRUE(v) << c.what << ": " << v.error().Message();
      EXPECT_EQ(*v, c.wantText.substr(6)) << c.what;
      continue;
    }
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().Message(), c.wantText) << c.what;
    EXPECT_TRUE(Is(v.error(), c.wantText.find("повреждена") != std::string::npos ? ErrSecretCorrupt
                                                                                  : ErrSecretNotFound))
        << c.what;
  }

  // A key name that could not be read back from a line is refused.
  for (const char* bad : {"", "a\tb", "a\nb", " lead"}) EXPECT_FALSE(s->Set(bad, "v")) << Quote(bad);
}

TEST_F(FileStoreTest, SaltRules) {
  // A salt shorter than 32 bytes is replaced by a new one of 32.
  writeText(dir / ".salt", std::string(31, 's'));
  auto s = open();
  std::string salt = readText(dir / ".salt");
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_NE(salt, std::string(31, 's') + salt.back());
  ASSERT_TRUE(s->Set("installation_id", "inst"));
  EXPECT_EQ(readText(dir / ".salt"), salt) << "a good salt is kept";

  // Another user, or a lost salt, derives another key: the entries no longer open.
  {
    EnvVar other("USER", "bob");
    EXPECT_TRUE(Is(open()->Get("installation_id").error(), ErrSecretCorrupt));
  }
  {
    EnvVar noUser("USER", "");
    EnvVar winUser("USERNAME", "alice");
    EXPECT_EQ(*open()->Get("installation_id"), "inst") << "USERNAME stands in for an empty USER";
  }
  std::filesystem::remove(dir / ".salt");
  EXPECT_TRUE(Is(open()->Get("installation_id").error(), ErrSecretCorrupt));

  // A salt that cannot be read fails the open.
  std::filesystem::remove(dir / ".salt");
  std::filesystem::create_directory(dir / ".salt");
  auto failed = OpenFile(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("secure: соль не читается: ")) << failed.error().Message();

  auto empty = OpenFile("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "secure: не задан каталог для файлового хранилища");
}

TEST(PlatformFileName, ReplacesEveryOtherCharacter) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"device/private key", "device_private_key.dpapi"},
      {"refresh_token", "refresh_token.dpapi"},
      {"A-z_09", "A-z_09.dpapi"},
      {"ключ.1", "_____1.dpapi"},
      {"../x", "___x.dpapi"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlatformFileName(c.key), c.want) << c.key;
  EXPECT_EQ(EntryBinding("k"), std::string(kAppIdentifier) + std::string(1, '\0') + "k");
}

}  // namespace
}  // namespace ruvo::secure
