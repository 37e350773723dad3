#pragma once
// Loopback servers for the DICOMweb tests: a crafted-answer HTTP(S) server and helpers for the answers.
#include <VexalumaFramework/Network/AuthorizationProvider.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

class DcmDataset;
class DcmItem;
class DcmElement;
class DcmTagKey;

namespace Vexaluma::Test {

/// crafted_server.py on 127.0.0.1, in a scratch folder of its own; stopped by PID when destroyed.
class CraftedServer
{
public:
	/// With a certificate and key the server speaks TLS only.
	explicit CraftedServer(std::string const& tag, std::string const& certificate = {}, std::string const& key = {});
	~CraftedServer();
	CraftedServer(CraftedServer const&) = delete;
	CraftedServer& operator=(CraftedServer const&) = delete;

	int port() const { return m_port; }
	std::string const& dir() const { return m_dir; }
	/// "http://127.0.0.1:PORT" (or https).
	std::string baseUrl() const;

	/// Sets the answer for one path (see crafted_server.py for the fields).
	void route(std::string const& path, nlohmann::json answer);
	/// Stores a body file in the server's folder and returns its name for "body_file".
	std::string bodyFile(std::string const& name, std::string const& bytes);
	/// Every request received so far, oldest first ({"path", "query", "headers"}; header names lower case).
	std::vector<nlohmann::json> requests() const;

private:
	void writeRoutes();
	std::string m_dir;
	bool m_tls;
	pid_t m_pid = -1;
	int m_port = 0;
	nlohmann::json m_routes = nlohmann::json::object();
};

std::string readFileBytes(std::string const& path);
/// A DICOM file's dataset with every value in memory; throws when the file cannot be read.
std::shared_ptr<DcmDataset> loadDicomFile(std::string const& path);

/// All values of a text attribute, backslash-separated ("" when missing).
std::string textOf(DcmItem& item, DcmTagKey const& key);
/// The element's values as the toolkit prints them, backslash-separated; a sequence as "[item|item]", each item
/// as "(gggg,eeee)=values" joined with commas.
std::string describeElement(DcmElement& element);
/// The Pixel Data bytes ("" when missing).
std::string pixelBytes(DcmItem& item);

/// A multipart/related body: each part with the given part headers ("Content-Type: application/dicom"
/// when empty), delimiters in the usual CR LF form and the closing delimiter at the end.
std::string multipartBody(std::string const& boundary, std::vector<std::string> const& parts, bool closing = true);

/// A self-signed certificate for 127.0.0.1 made with openssl in dir: {certificate, key}.
std::pair<std::string, std::string> makeSelfSignedCertificate(std::string const& dir);

/// What pydicom's Dataset.from_json reads from each JSON file (one list entry per object), as printed by
/// pydicom_json_values.py: {file: [{tag: {"vr", "values"}}]}.
nlohmann::json pydicomJsonValues(std::vector<std::string> const& files);

/// Checks that the item holds every attribute of pydicom's reading with the same values (numbers compared as
/// numbers), and lacks those with a null among their values. Returns the number of attributes compared.
std::size_t expectSameAsPydicom(DcmItem& item, nlohmann::json const& pydicomAttributes);

/// An authorization provider that answers from scripts and counts its calls.
class ScriptedProvider : public Network::AuthorizationProvider
{
public:
	/// values[i] is the header for the i-th request of a URL (the last one repeats); retries[i] the answer to
	/// the retry question at attempt i+1 (false beyond the list).
	ScriptedProvider(std::vector<std::string> values, std::vector<bool> retries)
		: m_values(std::move(values))
		, m_retries(std::move(retries))
	{}
	std::string authorizationHeader(Filesystem::Url const&) override;
	bool shouldRetryAfterUnauthorized(Filesystem::Url const&, int attempt) override;
	bool authorizeRequest(Filesystem::Url const&, std::string const&) override { return true; }

	int valueCalls = 0;
	std::vector<int> retryAttempts;

private:
	std::vector<std::string> m_values;
	std::vector<bool> m_retries;
};

} // namespace Vexaluma::Test
