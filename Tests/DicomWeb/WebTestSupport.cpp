/*
 * Implements the helpers the DICOMweb tests share: reading files and DICOM datasets, a Python
 * answer server run as a child process, multipart bodies, a throwaway certificate, and a check of
 * parsed items against what pydicom reads. The test and the server talk only through files in the
 * server's scratch folder. The test writes routes.json and body files there. The server writes its
 * port and appends each request it receives to requests.jsonl. A CraftedServer can be used only
 * once its constructor has read the port, and its destructor reaps the child before deleting the
 * folder.
 */
#include "WebTestSupport.h"

#include "Common/TestData.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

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
// Writes a sibling ".tmp" file and renames it over the target, so anything reading the path sees
// either the old contents or the complete new ones, never a partial write.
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

std::shared_ptr<DcmDataset> loadDicomFile(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		throw std::runtime_error("cannot read " + path);
	// Pulls in any values the toolkit left on disk, so the dataset stays complete after the file
	// object is destroyed on return.
	file.loadAllDataIntoMemory();
	// Detaches the dataset from the file object, which would otherwise delete it at the end of the
	// function; the shared_ptr now owns it.
	return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
}

std::string textOf(DcmItem& item, DcmTagKey const& key)
{
	OFString value;
	// The status is ignored, so a missing attribute gives an empty string.
	item.findAndGetOFStringArray(key, value);
	return value.c_str();
}

std::string pixelBytes(DcmItem& item)
{
	Uint8 const* data = nullptr;
	unsigned long length = 0;
	// A missing element and a null data pointer both give an empty string.
	if (item.findAndGetUint8Array(DCM_PixelData, data, &length).bad() || !data)
		return {};
	return std::string(reinterpret_cast<char const*>(data), length);
}

CraftedServer::CraftedServer(std::string const& tag, std::string const& certificate, std::string const& key)
	: m_dir(makeScratchDir(tag))
	, m_tls(!certificate.empty())
{
	// Writes the routes before the child starts, so the server finds a routes.json (an empty
	// object) for its first request.
	writeRoutes();
	std::string const script = sourcePath("Tests/DicomWeb/crafted_server.py");
	std::vector<std::string> args = {"/usr/bin/python3", script, m_dir};
	if (m_tls)
	{
		args.push_back("--tls");
		args.push_back(certificate);
		args.push_back(key);
	}
	// posix_spawn needs mutable, null-terminated argv; these pointers point into args, which must
	// outlive the call.
	std::vector<char*> argv;
	for (auto& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		throw std::runtime_error("cannot start the crafted server");
	// Polls every 20 ms for up to 15 s. A port file that is absent, partly written or holds 0
	// keeps the loop going.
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
		// Waits for the child to exit, so the folder is not removed while the server still uses
		// it.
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
	// Each call rewrites the whole file, so a later route for the same path replaces the earlier
	// answer.
	m_routes[path] = std::move(answer);
	writeRoutes();
}

std::string CraftedServer::bodyFile(std::string const& name, std::string const& bytes)
{
	writeFile(m_dir + "/" + name, bytes);
	// Returns the bare name, not the path: "body_file" names a file inside the server's folder.
	return name;
}

std::vector<nlohmann::json> CraftedServer::requests() const
{
	std::vector<nlohmann::json> out;
	std::ifstream in(m_dir + "/requests.jsonl");
	std::string line;
	// Re-reads the whole log on each call. A missing file gives an empty list, and each non-blank
	// line is parsed as one JSON object.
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

nlohmann::json pydicomJsonValues(std::vector<std::string> const& files)
{
	std::vector<std::string> args = {sourcePath("Tests/DicomWeb/pydicom_json_values.py")};
	args.insert(args.end(), files.begin(), files.end());
	std::string command = "/usr/bin/python3";
	// Each argument is shell-quoted; the script's stdout is parsed as one JSON document.
	for (auto const& a : args)
		command += " " + shellQuote(a);
	int code = 0;
	std::string const output = runCommand(command, &code);
	if (code != 0)
		throw std::runtime_error("pydicom could not read the JSON files");
	return nlohmann::json::parse(output);
}

std::string describeElement(DcmElement& element)
{
	if (element.ident() != EVR_SQ)
	{
		// Value by value: the toolkit counts the values of OL, OF, OD and OV as one.
		std::string text;
		for (unsigned long i = 0; i < element.getNumberOfValues(); ++i)
		{
			OFString one;
			element.getOFString(one, i);
			text += (i ? "\\" : "") + std::string(one.c_str());
		}
		return text;
	}
	// Nested sequences recurse. A null item adds an empty slot between the "|" separators.
	auto& sequence = static_cast<DcmSequenceOfItems&>(element);
	std::string out = "[";
	for (unsigned long i = 0; i < sequence.card(); ++i)
	{
		DcmItem* item = sequence.getItem(i);
		out += i ? "|" : "";
		for (unsigned long j = 0; item && j < item->card(); ++j)
		{
			DcmElement* child = item->getElement(j);
			out += (j ? "," : "") + std::string(child->getTag().toString().c_str()) + "=" + describeElement(*child);
		}
	}
	return out + "]";
}

std::size_t expectSameAsPydicom(DcmItem& item, nlohmann::json const& pydicomAttributes)
{
	std::size_t compared = 0;
	for (auto const& [name, attribute] : pydicomAttributes.items())
	{
		SCOPED_TRACE(name);
		// The name's first four hex digits are the group and the next four the element, e.g.
		// "00100010" gives (0010,0010).
		DcmTagKey const key(static_cast<Uint16>(std::stoul(name.substr(0, 4), nullptr, 16)),
			static_cast<Uint16>(std::stoul(name.substr(4, 4), nullptr, 16)));
		// A null among the values is an empty value in its place, where the VR has empty values (text).
		std::vector<std::string> expected;
		bool hasNull = false;
		for (auto const& v : attribute["values"])
		{
			hasNull = hasNull || v.is_null();
			expected.push_back(v.is_null() ? std::string() : v.get<std::string>());
		}
		std::string const vr = attribute["vr"];
		DcmElement* element = nullptr;
		bool const present = item.findAndGetElement(key, element).good() && element;
		if (hasNull &&
			(vr == "US" || vr == "SS" || vr == "UL" || vr == "SL" || vr == "FL" || vr == "FD" || vr == "SV" ||
				vr == "UV"))
		{
			// A number VR has no empty value: the attribute is left out (and reported; a search fails).
			EXPECT_FALSE(present);
			continue;
		}
		if (!present)
		{
			ADD_FAILURE() << "missing";
			continue;
		}
		std::vector<std::string> got;
		for (unsigned long i = 0; i < element->getVM(); ++i)
		{
			OFString one;
			element->getOFString(one, i);
			got.push_back(one.c_str());
		}
		// pydicom found no values, so the element must be present and of zero length.
		if (expected.empty())
		{
			EXPECT_EQ(element->getLength(), 0u);
			++compared;
			continue;
		}
		if (got.size() != expected.size())
		{
			ADD_FAILURE() << got.size() << " values, pydicom has " << expected.size();
			continue;
		}
		if (name == "00080005")
		{
			// The item's text is UTF-8 whatever the answer declared, and the item says so.
			EXPECT_EQ(got, std::vector<std::string>{"ISO_IR 192"});
			++compared;
			continue;
		}
		// The tolerance is relative above magnitude 1 and absolute below it: expected 250 allows
		// 0.00025, expected 0.2 allows 1e-6.
		for (std::size_t i = 0; i < got.size(); ++i)
		{
			if (expected[i].empty())
				EXPECT_EQ(got[i], "");
			else if (vr == "DS" || vr == "FL" || vr == "FD")
				EXPECT_NEAR(
					std::stod(got[i]), std::stod(expected[i]), 1e-6 * std::max(1.0, std::fabs(std::stod(expected[i]))));
			else
				EXPECT_EQ(got[i], expected[i]);
		}
		++compared;
	}
	return compared;
}

std::string ScriptedProvider::authorizationHeader(Filesystem::Url const&)
{
	// Each call is counted, even when the list is empty. With values {"A","B"} successive calls
	// give A, B, B, B.
	std::size_t const i = static_cast<std::size_t>(valueCalls++);
	if (m_values.empty())
		return {};
	return m_values[std::min(i, m_values.size() - 1)];
}

bool ScriptedProvider::shouldRetryAfterUnauthorized(Filesystem::Url const&, int attempt)
{
	retryAttempts.push_back(attempt);
	// attempt is 1-based: attempt 1 reads m_retries[0], and attempts past the list answer false.
	std::size_t const i = static_cast<std::size_t>(attempt - 1);
	return i < m_retries.size() && m_retries[i];
}

} // namespace Vexaluma::Test
