// A DICOMweb server's answer as it comes off the wire, status line and headers included, to a search (QIDO)
// or a retrieval (WADO): the HTTP library's header handling with ours (status, content type, boundary,
// encodings, redirects), the DICOM JSON model of search results and the multipart reader of retrievals. The
// input's first byte chooses the request; the rest is what a server on loopback sends back to every request,
// before it closes the connection. The process runs in a network namespace of its own, so that no address an
// answer names (a redirect) can be reached outside the machine; where one cannot be made, inputs do nothing.
#include "FuzzSupport.h"

#include <Common/PrivateNetwork.h>
#include <Dicom/WebClient.h>

#include <VexalumaFramework/Filesystem/Url.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Answers every connection with the current input, after reading the request's header.
class LoopbackServer
{
public:
	bool start()
	{
		m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (m_listener < 0)
			return false;
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = 0;
		socklen_t length = sizeof(address);
		if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
			::listen(m_listener, 16) != 0 ||
			::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
			return false;
		m_port = ntohs(address.sin_port);
		std::thread([this] { serve(); }).detach();
		return true;
	}

	int port() const { return m_port; }

	void setAnswer(std::string answer)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_answer = std::move(answer);
	}

private:
	void serve()
	{
		while (true)
		{
			int const connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
			if (connection < 0)
				continue;
			// A client that says nothing cannot hold the server.
			timeval const limit{1, 0};
			::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
			::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
			std::string request;
			char buffer[4096];
			while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536)
			{
				ssize_t const n = ::recv(connection, buffer, sizeof(buffer), 0);
				if (n <= 0)
					break;
				request.append(buffer, std::size_t(n));
			}
			std::string answer;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				answer = m_answer;
			}
			for (std::size_t sent = 0; sent < answer.size();)
			{
				ssize_t const n = ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
				if (n <= 0)
					break;
				sent += std::size_t(n);
			}
			::shutdown(connection, SHUT_RDWR);
			::close(connection);
		}
	}

	int m_listener = -1;
	int m_port = 0;
	std::mutex m_mutex;
	std::string m_answer;
};

LoopbackServer* g_server = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	if (!Vexaluma::Test::enterPrivateNetwork())
	{
		std::fprintf(stderr, "http_answer: no network namespace of its own can be made here; inputs do nothing\n");
		return 0;
	}
	Vexaluma::Fuzz::initialise();
	static LoopbackServer server;
	if (server.start())
		g_server = &server;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (!g_server || size < 1)
		return 0;
	g_server->setAnswer(std::string(reinterpret_cast<char const*>(data) + 1, size - 1));
	Vexaluma::Dicom::WebClient client(
		Vexaluma::Filesystem::Url("http://127.0.0.1:" + std::to_string(g_server->port()) + "/dicom-web"));
	client.setConnectTimeout(std::chrono::milliseconds(2000));
	client.setTransferTimeout(std::chrono::seconds(5));
	client.setMaxAuthorizationAttempts(1);
	bool const uidsOnly = (data[0] & 4) != 0;
	std::string const series = "/studies/1.2.3/series/1.2.3.4";
	switch (data[0] & 3)
	{
		case 0:
			(void)client.getStudies("PatientID=1", uidsOnly);
			break;
		case 1:
			(void)client.getSeries("/studies/1.2.3", "", uidsOnly);
			break;
		case 2:
			(void)client.getInstances(series, "", uidsOnly);
			break;
		default:
			(void)client.downloadInstances(series);
			break;
	}
	return 0;
}
