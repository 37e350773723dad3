#include "WebTestSupport.h"

#include "Common/TestData.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Vexaluma::Test {

namespace {
void writeFile(std::string const& path, std::string const& bytes)
{
	std::ofstream out(path + ".tmp", std::ios::binary);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	out.close();
	std::rename((path + ".tmp").c_str(), path.c_str());
}
} // namespace

std::string readFileBytes(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CraftedServer::CraftedServer(std::string const& tag, std::string const& certificate, std::string const& key)
	: m_dir(makeScratchDir(tag))
	, m_tls(!certificate.empty())
{
	writeRoutes();
	std::string const script = sourcePath("Tests/DicomWeb/crafted_server.py");
	std::vector<std::string> args = {"/usr/bin/python3", script, m_dir};
	if (m_tls)
	{
		args.push_back("--tls");
		args.push_back(certificate);
		args.push_back(key);
	}
	std::vector<char*> argv;
	for (auto& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		throw std::runtime_error("cannot start the crafted server");
	auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
	while (std::chrono::steady_clock::now() < deadline)
	{
		std::ifstream in(m_dir + "/port");
		if (in >> m_port && m_port > 0)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	throw std::runtime_error("the crafted server did not start");
}

CraftedServer::~CraftedServer()
{
	if (m_pid > 0)
	{
		kill(m_pid, SIGTERM);
		int status = 0;
		waitpid(m_pid, &status, 0);
	}
	runCommand("rm -rf " + shellQuote(m_dir));
}

std::string CraftedServer::baseUrl() const
{
	return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
}

void CraftedServer::writeRoutes()
{
	writeFile(m_dir + "/routes.json", m_routes.dump());
}

void CraftedServer::route(std::string const& path, nlohmann::json answer)
{
	m_routes[path] = std::move(answer);
	writeRoutes();
}

std::string CraftedServer::bodyFile(std::string const& name, std::string const& bytes)
{
	writeFile(m_dir + "/" + name, bytes);
	return name;
}

std::vector<nlohmann::json> CraftedServer::requests() const
{
	std::vector<nlohmann::json> out;
	std::ifstream in(m_dir + "/requests.jsonl");
	std::string line;
	while (std::getline(in, line))
		if (!line.empty())
			out.push_back(nlohmann::json::parse(line));
	return out;
}

std::string multipartBody(std::string const& boundary, std::vector<std::string> const& parts, bool closing)
{
	std::string body;
	for (auto const& part : parts)
		body += "--" + boundary + "\r\nContent-Type: application/dicom\r\n\r\n" + part + "\r\n";
	if (closing)
		body += "--" + boundary + "--\r\n";
	return body;
}

std::pair<std::string, std::string> makeSelfSignedCertificate(std::string const& dir)
{
	std::string const cert = dir + "/cert.pem";
	std::string const key = dir + "/key.pem";
	int code = 0;
	runCommand(
		"openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
		" -keyout " +
			shellQuote(key) + " -out " + shellQuote(cert) + " 2>&1",
		&code);
	if (code != 0)
		throw std::runtime_error("openssl could not make a certificate");
	return {cert, key};
}

std::string ScriptedProvider::authorizationHeader(Filesystem::Url const&)
{
	std::size_t const i = static_cast<std::size_t>(valueCalls++);
	if (m_values.empty())
		return {};
	return m_values[std::min(i, m_values.size() - 1)];
}

bool ScriptedProvider::shouldRetryAfterUnauthorized(Filesystem::Url const&, int attempt)
{
	retryAttempts.push_back(attempt);
	std::size_t const i = static_cast<std::size_t>(attempt - 1);
	return i < m_retries.size() && m_retries[i];
}

} // namespace Vexaluma::Test
