// E-mails per second through the SMTP sender against Python's smtplib sending the same
// messages to the same aiosmtpd sink, each mail on a new connection with STARTTLS and AUTH.
//   build/local-tarvocloud/main/jobrunner/sender/local_tarvocloud_jobrunner_sender_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "local-tarvocloud/main/jobrunner/sender/composer.h"
#include "local-tarvocloud/main/jobrunner/sender/email.h"
#include "testing/smtp/smtp.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::main::jobrunner::sender {
namespace {

// Mails in one timed batch; both benchmarks use it, so their rates compare directly.
constexpr int kMails = 500;

struct Fixture {
  std::unique_ptr<tctest::smtp::Server> sink;
  std::string dir;
  config::EmailEnv env;
  model::Email mail;
  Fixture() {
    auto s = tctest::smtp::Server::Start({});
    if (!s.ok()) {
      std::fprintf(stderr, "mail sink: %s\n", s.error().Message().c_str());
      // A constructor has no benchmark state to report to, so without a sink the whole program
      // ends here.
      std::exit(1);
    }
    sink = std::move(*s);
    char t[] = "/tmp/tc-bench-XXXXXX";
    dir = ::mkdtemp(t);
    ::mkdir((dir + "/en").c_str(), 0755);
    std::ofstream(dir + "/en/otp.html") << "<html><body><p>Your code is {{.OTP}}</p><img src=\"cid:logo.png\">"
                                           "</body></html>";
    // 4096 bytes become 5464 characters of base64, so each mail also carries an image part of some
    // size.
    std::ofstream(dir + "/en/logo.png") << std::string(4096, 'x');
    env.From = "noreply@cloud.test";
    env.FromName = "Tarvo";
    env.SmtpServer = "127.0.0.1";
    env.SmtpPort = sink->Port();
    env.SmtpUserName = "user";
    env.SmtpPassword = "secret";
    // The Python script turns off certificate checks as well, which keeps the TLS work alike on
    // both sides.
    env.SmtpTLSSkipVerify = true;
    env.EmailTemplatePath = dir;
    mail.Subject = "Authenticate code";
    mail.Recipient = "user@x.test";
    mail.TemplateID = "en/otp.html";
    mail.VarsPayload = R"({"otp":"471142"})";
    mail.Body = "Your code is 471142.";
  }
};

// Built on first use and shared, so both benchmarks talk to the same sink with the same mail.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_SMTPSender(benchmark::State& state) {
  // Created before the timed loop, so its setup is not part of the measured time.
  auto sender = NewSMTPSender(F().env);
  if (!sender.ok()) {
    state.SkipWithError(sender.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMails; i++)
      if (core::Error err = (*sender)->send(F().mail)) {
        state.SkipWithError(("mail " + std::to_string(i) + ": " + err.Message()).c_str());
        return;
      }
    // With UseManualTime the framework takes this value as the iteration's time.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // A rate counter is divided by the measured time: 500 mails in 2 seconds show as 250 per second.
  state.counters["mails_per_second"] =
      benchmark::Counter(static_cast<double>(kMails) * state.iterations(), benchmark::Counter::kIsRate);
}

// The same composed message, sent by smtplib; the time is taken inside Python, so its start
// is not counted.
void BM_PythonSmtplib(benchmark::State& state) {
  // Composed once, ahead of the loop: the Python time covers connecting and sending ready bytes,
  // not composing.
  auto composer = EmailBodyComposer::New(F().dir);
  auto msg = composer->Compose(F().mail, {F().env.From, F().env.FromName, F().mail.Recipient, core::Now(), "b@x"});
  std::string path = F().dir + "/mail.eml";
  std::ofstream(path, std::ios::binary) << *msg;
  const std::string script =
      "import smtplib, ssl, sys, time\n"
      "port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
      "data = open(path, 'rb').read()\n"
      "ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
      "t = time.monotonic()\n"
      "for _ in range(n):\n"
      "    s = smtplib.SMTP('127.0.0.1', port, local_hostname='localhost')\n"
      "    s.ehlo(); s.starttls(context=ctx); s.ehlo(); s.login('user', 'secret')\n"
      "    s.sendmail('noreply@cloud.test', ['user@x.test'], data); s.quit()\n"
      "print(time.monotonic() - t, flush=True)\n";
  for (auto _ : state) {
    auto child = tctest::subprocess::Child::Start(
        {"/usr/bin/python3", "-c", script, std::to_string(F().sink->Port()), std::to_string(kMails), path});
    if (!child.ok()) {
      state.SkipWithError(child.error().Message().c_str());
      return;
    }
    // The script prints a single line after its last mail, so this limit has to cover the whole
    // batch of 500.
    auto line = (*child)->ReadLine(600 * core::Second);
    (void)(*child)->Wait(10 * core::Second);
    // No line means the script failed or ran out of time; its stderr holds the Python traceback,
    // if there is one.
    if (!line) {
      state.SkipWithError(("python: " + (*child)->Stderr()).c_str());
      return;
    }
    state.SetIterationTime(std::stod(*line));
  }
  state.counters["mails_per_second"] =
      benchmark::Counter(static_cast<double>(kMails) * state.iterations(), benchmark::Counter::kIsRate);
}

// One iteration is already a batch of 500 mails; three repetitions show how far the results
// spread.
BENCHMARK(BM_SMTPSender)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonSmtplib)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace local_tarvocloud::main::jobrunner::sender

BENCHMARK_MAIN();
