// Database servers of a test's own, in a temporary folder on a free loopback
// port, so that a test may stop or freeze its server without touching the
// servers that the other tests share. Each is stopped and removed when it
// goes; a frozen one is thawed first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvelin::test {

class TPrivateServer {
 public:
  virtual ~TPrivateServer();
  TPrivateServer(const TPrivateServer&) = delete;
  TPrivateServer& operator=(const TPrivateServer&) = delete;

  // A connection string for the job, its login allowed without a secret.
  virtual std::string ConnectionString() const = 0;
  virtual void Stop() = 0;
  // Stops (SIGSTOP) the server and every process of its, so that a
  // connection to it is accepted by the system and never answered; Thaw
  // (also run when the server goes) lets them go on.
  void Freeze();
  void Thaw();

 protected:
  TPrivateServer();
  // The server's main process.
  virtual pid_t MainProcess() const = 0;
  std::string dir_, as_, port_;

 private:
  std::vector<pid_t> frozen_;
};

class TPrivatePostgres : public TPrivateServer {
 public:
  // `settings`: more "-c name=value" options for the server.
  explicit TPrivatePostgres(const std::string& settings = "");
  ~TPrivatePostgres() override;
  std::string ConnectionString() const override;
  void Stop() override;
  // How many connections the server has received so far, as its log
  // counts them (a server started with "-c log_connections=on").
  size_t ConnectionsReceived() const;

 private:
  pid_t MainProcess() const override;
  std::string bin_;
};

class TPrivateMariaDb : public TPrivateServer {
 public:
  TPrivateMariaDb();
  ~TPrivateMariaDb() override;
  std::string ConnectionString() const override;
  void Stop() override;

 private:
  pid_t MainProcess() const override;
};

int FreePort();

class TJob;
// Writes a job of `statements` statements whose login `server` refuses
// (a user it does not know).
void WriteRefusedLoginJob(const TJob& job, const TPrivatePostgres& server, int statements);

}  // namespace korvelin::test
