/*
 * Checks that mails and SMS are composed, sent and counted as their receivers need them. The
 * composer tests write a small template tree to a temporary directory and compare the resulting
 * text, partly byte for byte and partly by letting Python's mail parser read it back. The sender
 * tests run the real senders against a local SMTP sink or a fake HTTP server and look at what
 * arrived there. The processor tests build processors on a FakeWorker, whose RecordingQueue keeps
 * the subscribed handler so that a test can call it the way a queue would.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local-tarvocloud/main/jobrunner/sender/composer.h"
#include "local-tarvocloud/main/jobrunner/sender/email.h"
#include "local-tarvocloud/main/jobrunner/sender/sms.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/smtp/smtp.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::main::jobrunner::sender {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace cm = ::local_tarvocloud::model;

// mkdtemp overwrites the X characters in place, so it needs a writable array; the returned pointer
// into that array is copied into the string before the array goes away.
std::string TempDir() {
  char t[] = "/tmp/tc-tmpl-XXXXXX";
  return ::mkdtemp(t);
}
// The temporary stream is closed at the end of the statement, so the file is complete before the
// next statement reads it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A template tree: en/ with a logo, ru/ without, a capitalised extension that is skipped.
struct Templates {
  // Set before the constructor body runs, which already needs the path for its mkdir calls.
  std::string dir = TempDir();
  Templates() {
    ::mkdir((dir + "/en").c_str(), 0755);
    ::mkdir((dir + "/ru").c_str(), 0755);
    Write(dir + "/en/otp.html", "<p>Code {{.OTP}}</p><img src=\"cid:logo.png\">");
    // The upper-case name must still be found as the logo of en; LoadsTemplatesAndLogosByDirectory
    // checks that.
    Write(dir + "/en/LOGO.PNG", "\x89PNG-en");
    // Not rendered by these tests: it has to parse, with an if nested in a range, for New to
    // succeed and list its key.
    Write(dir + "/en/granted.html",
          "{{range .DomainsWithDetails}}<li>{{.DomainLink}} {{.RoleName}}{{if .IsRoleNew}} (new){{end}}</li>{{end}}");
    Write(dir + "/ru/otp.html", "<p>Ваш код {{.OTP}}</p>");
    // This text cannot be parsed, so a successful New also proves that the file was passed over.
    Write(dir + "/ru/skip.HTML", "{{broken");
  }
  ~Templates() { (void)std::system(("rm -rf " + dir).c_str()); }
};

// The fixed date and message id make the composed text the same on each run, so MessageLayout can
// compare all of it.
Envelope Env() {
  return {"noreply@cloud.test", "Tarvo Cloud", "user@x.test", core::Time::Date(2024, 5, 1, 10, 20, 30),
          "id-1@cloud.test"};
}

// An absent template id and an empty one are different cases: the composer builds a message
// without a template for nullopt but refuses an empty string.
model::Email Mail(std::optional<std::string> tmpl, std::optional<std::string> vars, std::optional<std::string> body) {
  model::Email e;
  e.Subject = "Code";
  e.Recipient = "user@x.test";
  e.TemplateID = std::move(tmpl);
  e.VarsPayload = std::move(vars);
  e.Body = std::move(body);
  return e;
}

TEST(Composer, LoadsTemplatesAndLogosByDirectory) {
  Templates t;
  auto c = EmailBodyComposer::New(t.dir);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::vector<std::string> keys;
  for (const auto& [k, _] : c->templates) keys.push_back(k);
  // ElementsAre checks the order too, so the templates must iterate sorted by key, with the
  // directory as part of the key.
  EXPECT_THAT(keys, ::testing::ElementsAre("en/granted.html", "en/otp.html", "ru/otp.html"));
  ASSERT_EQ(c->logos.count("en"), 1u);
  // Logos are kept already encoded as base64, ready to be put into a message.
  EXPECT_EQ(c->logos.at("en"), crypto::Base64Encode("\x89PNG-en"));
  EXPECT_EQ(c->logos.count("ru"), 0u);

  auto missing = EmailBodyComposer::New(t.dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), StartsWith("error init smtp sender with error: "));
  // Added after the first load, which had to succeed. One template with an unclosed if makes the
  // whole New fail, not just that template.
  Write(t.dir + "/en/bad.html", "{{if .OTP}}");
  auto bad = EmailBodyComposer::New(t.dir);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("unexpected EOF"));
}

TEST(Composer, MessageLayout) {
  Templates t;
  auto c = EmailBodyComposer::New(t.dir);
  ASSERT_TRUE(c.ok());
  // The same body goes into both texts. The plain part keeps "Line <2>" and its bare line feed,
  // while the HTML part escapes it to "Line &lt;2&gt;" and turns the line feed into a br tag. The
  // JSON key otp fills .OTP, and its value <1234> is escaped as well.
  auto m = c->Compose(Mail("en/otp.html", R"({"otp":"<1234>"})", "Line 1\nLine <2>"), Env());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The parts nest: mixed holds alternative, alternative holds the plain text and related, and
  // related holds the HTML with its inline logo. Each boundary is closed in the reverse order,
  // innermost first.
  const std::string want =
      "Content-Type: multipart/mixed; boundary=\"delimiter_mixed_336\"\r\n"
      "Subject: Code\r\n"
      "From: \"Tarvo Cloud\" <noreply@cloud.test>\r\n"
      "To: <user@x.test>\r\n"
      "Date: Wed, 01 May 2024 10:20:30 +0000\r\n"
      "Message-ID: <id-1@cloud.test>\r\n"
      "MIME-Version: 1.0\r\n"
      "\r\n--delimiter_mixed_336\r\n"
      "Content-Type: multipart/alternative; boundary=\"delimiter_alternative_336\"\r\n"
      "\r\n--delimiter_alternative_336\r\n"
      "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\nLine 1\nLine <2>\r\n"
      "\r\n--delimiter_alternative_336\r\n"
      "Content-Type: multipart/related; boundary=\"delimiter_related_336\"\r\n"
      "\r\n--delimiter_related_336\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "\r\nLine 1<br>Line &lt;2&gt;\r\n"
      "<p>Code &lt;1234&gt;</p><img src=\"cid:logo.png\">"
      "\r\n--delimiter_related_336\r\n"
      "Content-Type: image/png; name=\"logo.png\"\r\n"
      "Content-Disposition: inline; filename=\"logo.png\"\r\n"
      "Content-ID: <logo.png>\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      crypto::Base64Encode("\x89PNG-en") +
      "\r\n"
      "\r\n--delimiter_related_336--\r\n"
      "\r\n--delimiter_alternative_336--\r\n"
      "\r\n--delimiter_mixed_336--\r\n";
  EXPECT_EQ(*m, want);

  // The bare skeleton and an attachment.
  auto bare = Mail(std::nullopt, std::nullopt, std::nullopt);
  // The content is given as base64 already ("YSxi" is "a,b") and must reach the message unchanged.
  bare.FileAttachments = std::vector<model::FileAttachment>{{"text/csv", "YSxi", "report.csv"}};
  auto s = c->Compose(bare, Env());
  ASSERT_TRUE(s.ok());
  // With neither body nor template the text parts stay in the message with nothing inside, so the
  // nesting is the same as for a full mail.
  EXPECT_THAT(*s, HasSubstr("Content-Transfer-Encoding: 7bit\r\n\r\n--delimiter_alternative_336\r\n"));
  EXPECT_THAT(*s, HasSubstr("Content-Transfer-Encoding: 7bit\r\n\r\n\r\n--delimiter_related_336--\r\n"));
  // The attachment follows the alternative part directly inside mixed, and the closing mixed
  // boundary comes after it.
  EXPECT_THAT(*s, HasSubstr("\r\n--delimiter_mixed_336\r\nContent-Type: text/csv; charset=\"utf-8\"\r\n"
                            "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;filename=\""
                            "report.csv\"\r\n\r\nYSxi\r\n\r\n--delimiter_mixed_336--\r\n"));
  // ru has no logo file, so its mail must not carry an image part.
  EXPECT_THAT(*c->Compose(Mail("ru/otp.html", R"({"otp":"1"})", std::nullopt), Env()), Not(HasSubstr("image/png")));

  // Long base64 goes in lines SMTP accepts.
  c->logos["en"] = std::string(200, 'A');
  auto big = Mail("en/otp.html", std::nullopt, std::nullopt);
  big.FileAttachments = std::vector<model::FileAttachment>{{"text/csv", std::string(2000, 'B'), "r.csv"}};
  auto wrapped = c->Compose(big, Env());
  ASSERT_TRUE(wrapped.ok());
  // The 200 characters must split into 76, 76 and 48; the last, shorter line still ends with its
  // own line break before the boundary.
  EXPECT_THAT(*wrapped, HasSubstr("\r\n\r\n" + std::string(76, 'A') + "\r\n" + std::string(76, 'A') + "\r\n" +
                                  std::string(48, 'A') + "\r\n\r\n--delimiter_related_336--"));
  // The count restarts at a line feed but includes the carriage return, so a full base64 line of
  // 76 characters counts as 77 and stays within 78. The attachment's 2000 characters would fail
  // this if left on one line.
  size_t longest = 0, run = 0;
  for (char ch : *wrapped) {
    run = ch == '\n' ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 78u);
}

// Display names and attachment names as mail readers take them: an ASCII name quoted with
// its characters kept, a non-ASCII file name as an extended parameter.
TEST(Composer, DisplayAndAttachmentNames) {
  Templates t;
  auto c = EmailBodyComposer::New(t.dir);
  ASSERT_TRUE(c.ok());
  // Inside the quotes only the quote and the backslash get a backslash in front; the ampersand and
  // angle brackets stay as they are, with no HTML escaping. An empty name leaves just the address,
  // without a pair of empty quotes.
  struct Case {
    std::string from_name, want_from;
  } names[] = {
      {"Tom & Jerry", "From: \"Tom & Jerry\" <noreply@cloud.test>\r\n"},
      {"Say \"hi\" \\ bye", "From: \"Say \\\"hi\\\" \\\\ bye\" <noreply@cloud.test>\r\n"},
      {"<b>Tarvo</b>", "From: \"<b>Tarvo</b>\" <noreply@cloud.test>\r\n"},
      {"", "From: <noreply@cloud.test>\r\n"},
  };
  for (const auto& n : names) {
    Envelope env = Env();
    env.from_name = n.from_name;
    auto m = c->Compose(Mail(std::nullopt, std::nullopt, std::nullopt), env);
    ASSERT_TRUE(m.ok());
    EXPECT_THAT(*m, HasSubstr(n.want_from)) << n.from_name;
  }
  auto e = Mail(std::nullopt, std::nullopt, std::nullopt);
  // One name needs the extended form and one does not, so a single message shows that the choice
  // is made for each attachment.
  e.FileAttachments =
      std::vector<model::FileAttachment>{{"text/csv", "YSxi", "отчёт 1.csv"}, {"text/csv", "YSxi", "report & co.csv"}};
  Envelope env = Env();
  env.from_name = "Tom & Jerry";
  auto m = c->Compose(e, env);
  ASSERT_TRUE(m.ok());
  // Each Cyrillic letter is two UTF-8 bytes and so two escapes: the five letters give ten, the
  // space gives %20, and the digit, dot and extension stay readable.
  EXPECT_THAT(*m, HasSubstr("Content-Disposition: attachment;filename*=UTF-8''"
                            "%D0%BE%D1%82%D1%87%D1%91%D1%82%201.csv\r\n"));
  EXPECT_THAT(*m, HasSubstr("Content-Disposition: attachment;filename=\"report & co.csv\"\r\n"));
  // Encoded words belong in header text, not in a quoted file name, and the ASCII sender name
  // needs none.
  EXPECT_THAT(*m, Not(HasSubstr("=?UTF-8?B?")));

  // Python's mail parser reads the names back as they were given.
  std::string dir = TempDir(), path = dir + "/m.eml";
  Write(path, *m);
  auto child = tctest::subprocess::Child::Start(
      {"/usr/bin/python3", "-c",
       "import sys, json, email, email.policy\n"
       "m = email.message_from_bytes(open(sys.argv[1],'rb').read(), policy=email.policy.default)\n"
       "print(json.dumps([m['from'].addresses[0].display_name] +\n"
       "  [p.get_filename() for p in m.iter_attachments()], ensure_ascii=False))\n",
       path});
  ASSERT_TRUE(child.ok());
  // Python opens the file by its path, so its answer and its exit are awaited before the directory
  // is removed.
  auto line = (*child)->ReadLine(20 * core::Second);
  (void)(*child)->Wait(10 * core::Second);
  (void)std::system(("rm -rf " + dir).c_str());
  // If no line came, Python's stderr takes its place in the comparison, so the failure message
  // shows the cause.
  EXPECT_EQ(line.value_or((*child)->Stderr()), R"(["Tom & Jerry", "отчёт 1.csv", "report & co.csv"])");
}

TEST(Composer, Refusals) {
  Templates t;
  auto c = EmailBodyComposer::New(t.dir);
  ASSERT_TRUE(c.ok());
  // Each case has one thing wrong and names a piece of the error it must cause; a case that
  // composes fails the test.
  struct Case {
    model::Email e;
    std::string error_has;
  } cases[] = {
      {Mail("en/missing.html", std::nullopt, std::nullopt), "no template found for en/missing.html"},
      {Mail("", std::nullopt, std::nullopt), "no template found for "},
      {Mail("en/otp.html", "[1]", std::nullopt), "json"},
      {[] {
         auto e = Mail(std::nullopt, std::nullopt, std::nullopt);
         // Written out as it stands, this subject would end its header line and add a Bcc header.
         e.Subject = "Hi\r\nBcc: all@x.test";
         return e;
       }(),
       "line break"},
      {[] {
         auto e = Mail(std::nullopt, std::nullopt, std::nullopt);
         e.FileAttachments = std::vector<model::FileAttachment>{{"text/plain\r\nX: y", "", "a.txt"}};
         return e;
       }(),
       "attachment"},
      {[] {
         auto e = Mail(std::nullopt, std::nullopt, std::nullopt);
         // A lone line feed without a carriage return must be enough for a refusal.
         e.FileAttachments = std::vector<model::FileAttachment>{{"text/plain", "", "a\n.txt"}};
         return e;
       }(),
       "attachment"},
  };
  for (const auto& cs : cases) {
    auto m = c->Compose(cs.e, Env());
    ASSERT_FALSE(m.ok()) << cs.error_has;
    EXPECT_THAT(m.error().Message(), HasSubstr(cs.error_has));
  }
  // A NUL ends the text early for C readers; a recipient or sender with a line break would
  // add headers of its own.
  auto nul = Mail(std::nullopt, std::nullopt, std::nullopt);
  // The length is given because building from the literal alone would stop at the NUL: "Hi" is 2,
  // the NUL 1 and the rest 15, which makes 18.
  nul.Subject = std::string("Hi\0Bcc: all@x.test", 18);
  EXPECT_FALSE(c->Compose(nul, Env()).ok());
  // Puts the line break into one envelope field at a time, with the others left valid, so each
  // field's own check is what refuses the message.
  for (std::string Envelope::*field : {&Envelope::to, &Envelope::from, &Envelope::from_name}) {
    Envelope env = Env();
    env.*field = "someone@x.test\r\nBcc: all@x.test";
    auto m = c->Compose(Mail(std::nullopt, std::nullopt, std::nullopt), env);
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().Message(), HasSubstr("line break in a header"));
  }
}

// Python's own e-mail parser reads the message back: subject, sender name, both texts.
std::string ParseWithPython(const std::string& raw) {
  std::string dir = TempDir(), path = dir + "/m.eml";
  Write(path, raw);
  auto child = tctest::subprocess::Child::Start(
      {"/usr/bin/python3", "-c",
       "import sys, json, email, email.policy\n"
       "m = email.message_from_bytes(open(sys.argv[1],'rb').read(), policy=email.policy.default)\n"
       "parts = [p for p in m.walk() if p.get_content_maintype() == 'text']\n"
       "print(json.dumps({'subject': str(m['subject']), 'from': m['from'].addresses[0].display_name,\n"
       "  'plain': parts[0].get_content(), 'html': parts[1].get_content()}, ensure_ascii=False))\n",
       path});
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function returning a string; the next line leaves by hand.
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return "";
  auto line = (*child)->ReadLine(20 * core::Second);
  (void)(*child)->Wait(10 * core::Second);
  (void)std::system(("rm -rf " + dir).c_str());
  // On failure the caller gets Python's stderr, which does not parse as JSON and is printed by the
  // caller's assertion.
  return line.value_or("python: " + (*child)->Stderr());
}

TEST(SMTPSender, SendsThroughTheServerAndReadsBackInRussian) {
  Templates t;
  auto srv = tctest::smtp::Server::Start({});
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  config::EmailEnv env;
  env.From = "noreply@cloud.test";
  env.FromName = "Облако Tarvo";
  env.SmtpServer = "127.0.0.1";
  env.SmtpPort = (*srv)->Port();
  env.SmtpUserName = "user";
  env.SmtpPassword = "secret";
  // The local sink is reached by IP address, and its certificate is not checked.
  env.SmtpTLSSkipVerify = true;
  env.EmailTemplatePath = t.dir;
  auto s = NewSMTPSender(env);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto e = Mail("ru/otp.html", R"({"otp":"4711"})", "Здравствуйте!\nВаш код ниже.");
  // At 79 characters, nearly all of them two bytes long, the subject is well over the 75
  // characters that one encoded word may take. Reading it back unchanged therefore needs several
  // words that join without a lost, added or split letter.
  e.Subject = "Код для входа в облако: длинная тема письма, которая не помещается в одно слово";
  ASSERT_FALSE((*s)->send(e));
  auto conns = (*srv)->Connections(1);
  ASSERT_EQ(conns.size(), 1u);
  // The SMTP commands carry bare addresses; the display name belongs in the From header alone.
  EXPECT_THAT(conns[0].lines, ::testing::Contains("RCPT TO:<user@x.test>"));
  EXPECT_THAT(conns[0].lines, ::testing::Contains("MAIL FROM:<noreply@cloud.test>"));
  ASSERT_EQ(conns[0].messages.size(), 1u);
  const std::string& raw = conns[0].messages[0].data;
  EXPECT_THAT(raw, StartsWith("Content-Type: multipart/mixed; boundary=\"delimiter_mixed_336\"\r\n"));
  EXPECT_THAT(raw, HasSubstr("Subject: =?UTF-8?B?"));
  std::string parsed = ParseWithPython(raw);
  struct Parsed {
    std::string subject, from, plain, html;
    // Ties the JSON keys printed by the Python script to the members that Unmarshal fills.
    static constexpr auto fields() {
      return std::make_tuple(dyn::F("subject", &Parsed::subject), dyn::F("from", &Parsed::from),
                             dyn::F("plain", &Parsed::plain), dyn::F("html", &Parsed::html));
    }
  } p;
  ASSERT_FALSE(json::Unmarshal(parsed, p)) << parsed;
  EXPECT_EQ(p.subject, e.Subject);
  EXPECT_EQ(p.from, env.FromName);
  EXPECT_EQ(p.plain, *e.Body);
  // The body comes first, its line feed turned into a br tag, and the rendered template follows
  // with 4711 in place of .OTP.
  EXPECT_EQ(p.html, "\r\nЗдравствуйте!<br>Ваш код ниже.\r\n<p>Ваш код 4711</p>");

  // A missing template fails before any connection.
  ASSERT_TRUE((*s)->send(Mail("en/missing.html", std::nullopt, std::nullopt)));
  // Asking for two connections with a 500 ms limit gives a wrongly opened second one time to
  // appear; the count must still be the one from the first mail.
  EXPECT_EQ((*srv)->Connections(2, 500 * core::Millisecond).size(), 1u);
}

TEST(MailjetSender, RequestBodyAndRefusals) {
  tctest::fakehttp::Server fake;
  fake.Answer({200, "application/json", R"({"Sent":[{"Email":"u@x.test","MessageID":1}]})"});
  config::EmailEnv env;
  env.From = "noreply@cloud.test";
  env.FromName = "Tarvo";
  env.ErrorReporter = "ops@cloud.test";
  env.MailjetApikey = "key";
  env.MailjetSecret = "sec";
  auto s = NewMailJetSender(env, fake.URL());
  // The template id is a number written as text here, not a path as for SMTP, and the variables
  // are passed on instead of being rendered locally.
  auto e = Mail("4242", R"({"otp":"1","domains_with_details":[{"domain_link":"<a>"}]})", "text");
  e.FileAttachments = std::vector<model::FileAttachment>{{"text/csv", "YSxi", "r.csv"}};
  ASSERT_FALSE(s->send(e));
  auto seen = fake.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v3/send/message");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  // Basic authentication joins key and secret with a colon before encoding them.
  EXPECT_EQ(seen.header.Get("Authorization"), "Basic " + crypto::Base64Encode("key:sec"));
  EXPECT_EQ(seen.body,
            R"({"FromEmail":"noreply@cloud.test","FromName":"Tarvo","Subject":"Code","Text-part":"text",)"
            R"("Recipients":[{"Email":"user@x.test","Name":""}],"Mj-TemplateID":"4242","Mj-TemplateLanguage":"true",)"
            R"("MJ-TemplateErrorReporting":"ops@cloud.test","MJ-TemplateErrorDeliver":"deliver",)"
            R"("Vars":{"otp":"1","domains_with_details":[{"domain_link":"\u003ca\u003e"}]},)"
            R"("Attachments":[{"Content-Type":"text/csv","Filename":"r.csv","Content":"YSxi"}]})");

  // Forgets the first request, so that the zero count below speaks for the next send alone.
  fake.Clear();
  core::Error arr = s->send(Mail("4242", "[1,2]", std::nullopt));
  ASSERT_TRUE(arr);
  EXPECT_EQ(fake.Count(), 0u) << "an array of variables sends nothing";
  ASSERT_FALSE(s->send(Mail(std::nullopt, "[1,2]", std::nullopt))) << "without a template the variables are unread";
  // An empty template id counts as none here, while the SMTP composer refuses it.
  ASSERT_FALSE(s->send(Mail("", std::nullopt, std::nullopt)));
  EXPECT_THAT(fake.Last().body, Not(HasSubstr("Mj-TemplateID")));
  EXPECT_THAT(fake.Last().body, HasSubstr(R"("Mj-TemplateLanguage":"true")"));
  // An HTTP error status must become an error of send, with the status in its text.
  fake.Answer({401, "application/json", R"({"ErrorMessage":"bad key"})"});
  core::Error refused = s->send(Mail(std::nullopt, std::nullopt, "x"));
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.Message(), HasSubstr("401"));
}

class FixedClock : public core::Clock {
 public:
  // The expiry in both expected requests is 20240501102530, five minutes after this time.
  core::Time Now() const override { return core::Time::Date(2024, 5, 1, 10, 20, 30); }
  // Returns at once, so code that waits on this clock does not slow the test.
  bool Sleep(core::Duration, std::stop_token) const override { return true; }
};

TEST(SMSPortal, GETForOneNumberPOSTForMore) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  tctest::fakehttp::Server fake;
  fake.Answer({200, "text/plain", "OK"});
  // Declared before the portal, which receives its address, so the clock is destroyed after the
  // test's own pointer to the portal.
  FixedClock clock;
  // The base URL brings its own query, which must survive: account=keep stays in front of the
  // account=acc that the portal adds.
  auto portal = std::make_shared<QuorvelSMSPortal>(fake.URL() + "/send?account=keep", "acc", "login", "p&ss",
                                                   20 * core::Second, &clock);
  auto sender = NewQuorvelSMSSender(portal, "Tarvo");
  ASSERT_FALSE(sender->send({"Код 12 & more", std::vector<std::string>{"79001112233"}}));
  auto get = fake.Last();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/send");
  // Parameters come sorted by name, a space as a plus sign and the ampersands of text and password
  // as %26, so they cannot be taken for separators.
  EXPECT_EQ(get.raw_query,
            "account=keep&account=acc&expires=20240501102530&from=Tarvo&pass=p%26ss&port=0&"
            "text=%D0%9A%D0%BE%D0%B4+12+%26+more&to=79001112233&user=login");

  // Three entries, one of them twice: the list goes out as given, in order and with the repeated
  // number kept.
  ASSERT_FALSE(sender->send({"a<b", std::vector<std::string>{"1", "2", "1"}}));
  auto post = fake.Last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header.Get("Content-Type"), "application/xml");
  // In XML the same password needs a different escape, &amp; instead of %26, and the text a<b
  // becomes a&lt;b.
  EXPECT_EQ(post.body,
            "<request><head><auth><account>acc</account><user>login</user><pass>p&amp;ss</pass></auth>"
            "<action>sendsms</action></head><body><addr><from>Tarvo</from><to><cli>1</cli><cli>2</cli><cli>1</cli>"
            "</to></addr><data><msgtype>text</msgtype><text>a&lt;b</text></data><billing><port>0</port></billing>"
            "<optional><expires>20240501102530</expires></optional></body></request>");
}

TEST(SMSPortal, StatusesAndFailures) {
  tctest::fakehttp::Server fake;
  // One second is ample for the fake server's immediate replies and is what makes the delayed
  // reply at the end of the test time out.
  auto portal = std::make_shared<QuorvelSMSPortal>(fake.URL(), "acc", "login", "secret-pw", 1 * core::Second);
  auto sender = NewQuorvelSMSSender(portal, "Tarvo");
  cm::SMS one{"hi", std::vector<std::string>{"1"}};
  // Statuses 201 and 226 pass with an empty body, while 227 already fails although it is a 2xx.
  // The body of a failure is read as XML whatever its content type says: 409 comes as text/plain
  // and its status is still found. A missing code is left out of the message, a missing reason
  // stays empty, and HTML gives the decode error with the HTTP status.
  struct Case {
    tctest::fakehttp::Reply reply;
    std::string error;  // empty: success
  } cases[] = {
      {{201, "text/plain", ""}, ""},
      {{226, "text/plain", ""}, ""},
      {{409, "text/plain", "<response><status>ERR</status></response>"}, "http status code: 409, msg status: ERR"},
      {{227, "application/xml", "<response><status code=\"3\">ERR</status></response>"},
       "http status code: 227, msg status: ERR, msg status code: 3, reason: "},
      {{400, "application/xml", "<response><status code=\"12\">ERR</status><reason>bad</reason></response>"},
       "failed sent message to quorvel sms portal with error: http status code: 400, msg status: ERR, msg status "
       "code: 12, reason: bad"},
      {{500, "text/html", "<html><body>oops</body></html>"}, "resp status code: 500, failed decode response body :"},
  };
  for (const auto& c : cases) {
    fake.Answer(c.reply);
    core::Error err = sender->send(one);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.reply.status << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.reply.status;
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
  }
  // An absent list of numbers and an empty one give the same error. Each case leaves one parameter
  // unset, so the message names exactly that one.
  struct Bad {
    cm::SMS sms;
    std::string from, error;
  } bad[] = {{{"hi", std::vector<std::string>{}}, "Tarvo", "param [to] require at least one value"},
             {{"hi", std::nullopt}, "Tarvo", "param [to] require at least one value"},
             {{"", std::vector<std::string>{"1"}}, "Tarvo", "param [text] is required"},
             {{"hi", std::vector<std::string>{"1"}}, "", "param [from] is required"}};
  for (const auto& b : bad) {
    fake.Clear();
    core::Error err = NewQuorvelSMSSender(portal, b.from)->send(b.sms);
    ASSERT_TRUE(err) << b.error;
    EXPECT_EQ(err.Message(),
              "failed sent message to quorvel sms portal with error: failed validate send params:" + b.error);
    // Validation comes before the request, so a bad SMS must not reach the portal.
    EXPECT_EQ(fake.Count(), 0u);
  }
  // A portal that does not answer in time: the error keeps the credentials out.
  fake.Answer({200, "text/plain", "", 3 * core::Second});
  // A single number goes out as GET with the password in the query, so an error that quoted the
  // request URL would put the password into the logs.
  core::Error slow = sender->send(one);
  ASSERT_TRUE(slow);
  EXPECT_THAT(slow.Message(), HasSubstr("failed send http request :"));
  EXPECT_THAT(slow.Message(), Not(HasSubstr("pass=")));
  EXPECT_THAT(slow.Message(), Not(HasSubstr("secret-pw")));
}

// ---- processors ----

class RecordingQueue : public model::QueueService {
 public:
  // Adds up the consumer counts asked for, not the calls: one subscription for five consumers
  // gives 5.
  int email_subs = 0, sms_subs = 0;
  // Empty until a processor subscribes; a test may call a handler only after that.
  Handler<model::Email> email;
  Handler<cm::SMS> sms;
  core::Error Disconnect() override { return nullptr; }
  // There is no queue to return a reference to, so a call ends the test program at once.
  util::queue::Queue& GetQueue() override { std::abort(); }
  core::Error OnEmail(int n, Handler<model::Email> h) override {
    // Refuses a count below one before recording anything; the smtp case with zero consumers below
    // expects this error back from NewEmailProcessor.
    if (n < 1) return util::queue::ErrParallelCount;
    email_subs += n;
    email = std::move(h);
    return nullptr;
  }
  core::Error OnEvent(int, std::function<core::Error(const cm::Events&)>) override { return nullptr; }
  core::Error OnPush(int, Handler<cm::Notification>) override { return nullptr; }
  core::Error OnSMS(int n, Handler<cm::SMS> h) override {
    if (n < 1) return util::queue::ErrParallelCount;
    sms_subs += n;
    sms = std::move(h);
    return nullptr;
  }
};

class FakeWorker : public model::SenderService {
 public:
  // Tests change this before building a processor, since Config returns a copy and later changes
  // would not reach a copy already taken.
  config::Config cfg;
  util::LogMap logs;
  RecordingQueue queue;
  // Shared with the logger's outputs, so a test can read the text that a processor has logged.
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  FakeWorker() {
    cfg.Email.Type = "nothing";
    cfg.SMS.PortalType = "nothing";
    cfg.Notifications.SendQueueConsumers = 5;
    logging::Options o;
    // The lowest level set here is debug, so debug lines are kept in the sink as well.
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink, logging::NewJSONFormatter()});
    // The processors' log lines reach the sink through this entry, so the key has to match the one
    // they look up.
    logs.Set("jobLogs", logging::Logger(o));
  }
  config::Config Config() override { return cfg; }
  ::db::Pool* DB() override { return nullptr; }
  const util::LogMap& LogMap() override { return logs; }
  util::metrics::BackendRegistry* Metrics() override { return nullptr; }
  model::QueueService& QueueService() override { return queue; }
};

TEST(Processors, TypesConsumersAndCounting) {
  // One registry serves all the blocks below. The SMS counter can be compared with 1 at the end
  // because the last block alone handles a message.
  auto reg = NewRegistry();
  ASSERT_TRUE(reg.ok());
  {
    FakeWorker w;
    ASSERT_TRUE(NewEmailProcessor(w, *reg).ok());
    ASSERT_TRUE(NewSMSProcessor(w, *reg).ok());
    EXPECT_EQ(w.queue.email_subs + w.queue.sms_subs, 0) << "nothing is subscribed with the defaults";
    // The count is looked at when subscribing, and the type "nothing" does not subscribe.
    w.cfg.Notifications.SendQueueConsumers = 0;
    EXPECT_TRUE(NewEmailProcessor(w, *reg).ok()) << "a zero count is harmless while off";
  }
  {
    FakeWorker w;
    // The trailing space is deliberate: the type is compared as it stands, without trimming, and
    // the message repeats it unchanged.
    w.cfg.Email.Type = "smtp ";
    auto p = NewEmailProcessor(w, *reg);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "Unknown email type: smtp \n");
  }
  {
    Templates t;
    FakeWorker w;
    w.cfg.Email.Type = "smtp";
    w.cfg.Email.EmailTemplatePath = t.dir;
    // The same zero that did no harm with "nothing" must now stop the start, since smtp does
    // subscribe.
    w.cfg.Notifications.SendQueueConsumers = 0;
    auto p = NewEmailProcessor(w, *reg);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), "parallelCount must be >= 1");
  }
  {
    tctest::fakehttp::Server fake;
    // The portal refuses the message, so the handler runs its failure path through the log and the
    // counter.
    fake.Answer({400, "application/xml", "<response><status code=\"12\">ERR</status></response>"});
    FakeWorker w;
    w.cfg.SMS.PortalType = "quorvel";
    w.cfg.SMS.PortalBaseURL = fake.URL();
    w.cfg.SMS.PortalFromText = "Tarvo";
    auto p = NewSMSProcessor(w, *reg);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // One subscription with the five consumers set in FakeWorker.
    EXPECT_EQ(w.queue.sms_subs, 5);
    auto c = ctx::Context::Background().WithValue(logging::kRequestIDKey, std::string("rid-7"));
    // Calls the kept handler directly, as a queue would on delivery; the portal's refusal must
    // come back as its error.
    EXPECT_TRUE(w.queue.sms(c, {"hello world!", std::vector<std::string>{"1"}}));
    std::string log = w.sink->Text();
    EXPECT_THAT(log, HasSubstr("sms sending completed"));
    // The id put into the context above must appear in the log line, which ties a sending to the
    // request that caused it.
    EXPECT_THAT(log, HasSubstr(R"("XRequestIDKey":"rid-7")"));
    EXPECT_THAT(log, HasSubstr(R"("level":"error")"));
    // A failed sending is counted too, under status error.
    EXPECT_THAT((*reg)->Prometheus()->Expose(), HasSubstr("sms_sent_total{status=\"error\"} 1"));
  }
}

}  // namespace
}  // namespace local_tarvocloud::main::jobrunner::sender
