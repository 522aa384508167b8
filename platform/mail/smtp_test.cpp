// The client against the aiosmtpd sink of testing/smtp, on free loopback ports.
#include "platform/mail/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto/hash.h"
#include "platform/net/net.h"
#include "testing/smtp/smtp.h"

namespace mail {
namespace {

using tctest::smtp::Options;
using tctest::smtp::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts a server, or records the failure and returns null, so each test checks the pointer before
// using it.
std::unique_ptr<Server> Sink(const Options& o = {}) {
  auto s = Server::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

// Certificate checks are off by default here because the test server's certificate doesn't pass
// them, as a case in Refusals shows.
SMTPConfig To(const Server& s, std::string host = "127.0.0.1") {
  SMTPConfig c;
  c.server = std::move(host);
  c.port = s.Port();
  c.username = "user";
  c.password = "secret";
  c.tls_skip_verify = true;
  return c;
}

// Mixes what the client has to rewrite or protect: lines that start with one and two dots, a bare
// line feed, and a last line without an end.
const std::string kMessage = "Subject: hi\r\n\r\n.starts with a dot\nbare line end\r\n..two dots\r\nend";

TEST(SMTPClient, WholeConversationOverSTARTTLSWithPlain) {
  auto s = Sink();
  ASSERT_TRUE(s);
  ASSERT_FALSE(SendMail(To(*s), "from@x.test", "to@y.test", kMessage));
  auto conns = s->Connections(1);
  ASSERT_EQ(conns.size(), 1u);
  const auto& l = conns[0].lines;
  // EHLO appears twice because the client asks again after the handshake, and AUTH comes only
  // after that.
  ASSERT_EQ(l.size(), 8u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[0], "EHLO localhost");
  EXPECT_EQ(l[1], "STARTTLS");
  EXPECT_EQ(l[2], "EHLO localhost");
  // The length is given because the text holds NULs: without it the string would end at the first
  // byte. 1 + 4 + 1 + 6 makes 12.
  EXPECT_EQ(l[3], "AUTH PLAIN " + crypto::Base64Encode(std::string("\0user\0secret", 12)));
  EXPECT_EQ(l[4], "MAIL FROM:<from@x.test>");
  EXPECT_EQ(l[5], "RCPT TO:<to@y.test>");
  EXPECT_EQ(l[6], "DATA");
  EXPECT_EQ(l[7], "QUIT");
  ASSERT_EQ(conns[0].messages.size(), 1u);
  const auto& m = conns[0].messages[0];
  EXPECT_EQ(m.mail_from, "from@x.test");
  EXPECT_THAT(m.rcpt_tos, ElementsAre("to@y.test"));
  EXPECT_EQ(m.login, "user");
  EXPECT_EQ(m.data, "Subject: hi\r\n\r\n.starts with a dot\r\nbare line end\r\n..two dots\r\nend\r\n")
      << "line ends become CRLF and the dots come back as written";
}

TEST(SMTPClient, MechanismChoice) {
  // The rows pin the order of preference (CRAM-MD5, then PLAIN, then LOGIN) and the two ways to
  // send without authentication: no mechanism announced, or blank credentials.
  struct Case {
    std::string announced, user, password, auth_line;  // auth_line "" means none sent
  } cases[] = {
      {"PLAIN,LOGIN", "user", "secret", "AUTH PLAIN"},
      {"LOGIN", "user", "secret", "AUTH LOGIN"},
      {"CRAM-MD5,PLAIN", "user", "secret", "AUTH CRAM-MD5"},
      {"none", "user", "secret", ""},
      {"PLAIN,LOGIN", "  ", "   ", ""},
      {"PLAIN,LOGIN", "", "", ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.mechanisms = c.announced;
    auto s = Sink(o);
    ASSERT_TRUE(s);
    SMTPConfig cfg = To(*s);
    cfg.username = c.user;
    cfg.password = c.password;
    ASSERT_FALSE(SendMail(cfg, "a@x.test", "b@y.test", "Subject: s\r\n\r\nbody")) << c.announced;
    auto conns = s->Connections(1);
    ASSERT_EQ(conns.size(), 1u) << c.announced;
    std::string auth;
    // Answers to challenges are bare base64 lines, so the prefix finds just the command that names
    // the mechanism.
    for (const auto& l : conns[0].lines)
      if (l.rfind("AUTH ", 0) == 0) auth = l;
    // The mail must arrive in every row, with or without a login.
    ASSERT_EQ(conns[0].messages.size(), 1u) << c.announced;
    if (c.auth_line.empty()) {
      EXPECT_EQ(auth, "") << c.announced << " user '" << c.user << "'";
      EXPECT_FALSE(conns[0].messages[0].login) << c.announced;
    } else {
      EXPECT_THAT(auth, StartsWith(c.auth_line)) << c.announced;
      EXPECT_EQ(conns[0].messages[0].login, "user") << c.announced;
    }
  }
}

TEST(SMTPClient, CredentialsStayOffUnencryptedRemoteConnections) {
  Options o;
  o.starttls = false;
  o.mechanisms = "PLAIN";
  // A loopback address that needs no network, yet isn't one of the names the client takes for the
  // local host, so it plays the remote server.
  o.host = "127.0.0.2";
  auto remote = Sink(o);
  ASSERT_TRUE(remote);
  core::Error err = SendMail(To(*remote, "127.0.0.2"), "a@x.test", "b@y.test", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unencrypted connection");
  auto conns = remote->Connections(1);
  // The connection itself is made: the refusal comes after EHLO, once the server has announced
  // AUTH.
  ASSERT_EQ(conns.size(), 1u);
  for (const auto& l : conns[0].lines) {
    EXPECT_THAT(l, ::testing::Not(StartsWith("AUTH"))) << "no credentials went out";
    EXPECT_THAT(l, ::testing::Not(StartsWith("MAIL"))) << "nothing was sent";
  }

  // The other options stay as they were, so the address alone makes the difference.
  o.host = "127.0.0.1";
  auto local = Sink(o);
  ASSERT_TRUE(local);
  EXPECT_FALSE(SendMail(To(*local, "127.0.0.1"), "a@x.test", "b@y.test", "x")) << "the local host is trusted";
}

TEST(SMTPClient, Refusals) {
  // Each row edits a working setup in one place and names a piece of the error, which shows which
  // check failed.
  struct Case {
    const char* what;
    Options server;
    std::function<void(SMTPConfig&)> edit;
    std::string error_has;
  } cases[] = {
      {"wrong password", {}, [](SMTPConfig& c) { c.password = "nope"; }, "535"},
      {"certificate checked", {}, [](SMTPConfig& c) { c.tls_skip_verify = false; }, "tls: certificate"},
      {"lower-case LOGIN prompt",
       [] {
         Options o;
         o.mechanisms = "LOGIN";
         o.login_prompt = "username:";
         return o;
       }(),
       [](SMTPConfig&) {}, "unexpected server challenge: username:"},
  };
  for (const auto& c : cases) {
    auto s = Sink(c.server);
    ASSERT_TRUE(s);
    SMTPConfig cfg = To(*s);
    c.edit(cfg);
    core::Error err = SendMail(cfg, "a@x.test", "b@y.test", "x");
    ASSERT_TRUE(err) << c.what;
    EXPECT_THAT(err.Message(), HasSubstr(c.error_has)) << c.what;
    // Whichever step refuses, no message may have been accepted.
    EXPECT_TRUE(s->Connections(1).empty() || s->Connections(1)[0].messages.empty()) << c.what;
  }
  // The default config names no server; the address check comes before dialling, so none is
  // needed.
  core::Error bad = SendMail(SMTPConfig{}, "a@x.test\r\nRCPT TO:<c@z>", "b@y.test", "x");
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.Message(), HasSubstr("invalid address"));
}

TEST(SMTPClient, LineBreaksInCommandsAreRefusedBeforeConnecting) {
  auto s = Sink({});
  ASSERT_TRUE(s);
  // Each row puts the bad character in one argument. The NUL row gives its length, 8 + 1 + 8 = 17,
  // to keep the NUL inside the string, and it expects the line break check to refuse NUL too.
  struct Case {
    const char* what;
    std::string from, to, helo;
  } cases[] = {
      {"CR LF in the sender", "a@x.test\r\nRCPT TO:<c@z.test>", "b@y.test", "localhost"},
      {"bare LF in the recipient", "a@x.test", "b@y.test\nDATA", "localhost"},
      {"NUL in the recipient", "a@x.test", std::string("b@y.test\0c@z.test", 17), "localhost"},
      {"CR in the HELO name", "a@x.test", "b@y.test", "host\rMAIL FROM:<x@z.test>"},
  };
  for (const auto& c : cases) {
    SMTPConfig cfg = To(*s);
    cfg.helo = c.helo;
    core::Error err = SendMail(cfg, c.from, c.to, "Subject: s\r\n\r\nbody");
    EXPECT_TRUE(err) << c.what;
  }
  // Nothing reached the server, not even a greeting.
  EXPECT_TRUE(s->Connections(0).empty());
}

TEST(SMTPClient, AStalledServerFailsTheSend) {
  // One stall comes before the first reply and the other late in the conversation, so the limit is
  // tested at both ends.
  for (std::string stall : {"greeting", "data"}) {
    Options o;
    o.stall = stall;
    auto s = Sink(o);
    ASSERT_TRUE(s);
    SMTPConfig cfg = To(*s);
    cfg.reply_timeout = 10 * core::Second;
    cfg.mail_timeout = 1 * core::Second;  // the whole-mail limit cuts the reply wait short
    core::Error err = SendMail(cfg, "a@x.test", "b@y.test", "x");
    ASSERT_TRUE(err) << stall;
    // Either outcome is right: a read may run into its timeout, or the time may be used up before
    // the next read starts, which gives the "did not finish" message.
    EXPECT_TRUE(core::errors::Is(err, net::ErrTimeout) || err.Message().find("did not finish") != std::string::npos)
        << stall << ": " << err.Message();
  }
}

}  // namespace
}  // namespace mail
