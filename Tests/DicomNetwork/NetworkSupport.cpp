/*
 * Test support for DICOM networking tests. At static initialisation it sets up a private network
 * and a scratch folder, and points the settings file into that folder. Fixture files are built by
 * shelling out to the DCMTK command-line tools, sent to an Orthanc peer and queried back, and
 * their attributes are read back for checks. ErrorLog, socketsOnPort, AssociationRequestReader and
 * Gate let tests observe errors, open sockets, the first association request on a port, and
 * cross-thread signals.
 */
#include "NetworkSupport.h"

#include "Dicom/DicomPluginSettings.h"

#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vexaluma::Test {

namespace {

// Before any thread exists: a network namespace of our own (loopback only) and a settings file of our own.
// The scratch folder of the process holds the settings and every fixture, and is removed at exit.
struct ProcessSetUp
{
	ProcessSetUp()
	{
		enterPrivateNetwork();
		root = makeScratchDir("network");
		::setenv("VEXALUMA_SETTINGS_FILE", (root + "/settings.json").c_str(), 1);
	}
	~ProcessSetUp() { runCommand("rm -rf " + shellQuote(root)); }
	std::string root;
} const processSetUp;

} // namespace

// mkdtemp replaces the six X characters in place, so each call yields a fresh folder such as
// root/ct-series-a1b2c3, and pattern then holds the real path.
std::string scratchDir(std::string const& tag)
{
	std::string pattern = processSetUp.root + "/" + tag + "-XXXXXX";
	if (!::mkdtemp(pattern.data()))
		throw std::runtime_error("cannot create a folder in " + processSetUp.root);
	return pattern;
}

void setClientSettings(std::string const& ae, unsigned int port, int timeoutSeconds,
	Dicom::AnonymizationProfile profile, std::string const& associationFile)
{
	DicomPluginSettings settings;
	settings.p_pacsClientAe = ae;
	settings.p_pacsClientPort = port;
	settings.p_pacsConnectionTimeout = timeoutSeconds;
	settings.p_anonymisePatients = profile;
	settings.p_pacsClientConfiguration = associationFile;
}

void useOrthancClientSettings(Dicom::AnonymizationProfile profile)
{
	// The connection timeout is fixed at five seconds, and the association file is left at the
	// parameter's default.
	auto& peers = Peers::require({"orthanc"});
	setClientSettings(peers.value("CLIENT_AET"), static_cast<unsigned>(peers.port("CLIENT_PORT")), 5, profile);
}

DicomPacsConfiguration endpoint(Peers const& peers, std::string const& prefix)
{
	// Only Orthanc reads its port from a key named differently from its prefix: prefix "X" reads
	// X_PORT and X_AET, but "ORTHANC" reads ORTHANC_DICOM_PORT.
	std::string const portKey = prefix == "ORTHANC" ? "ORTHANC_DICOM_PORT" : prefix + "_PORT";
	return DicomPacsConfiguration(peers.value("PEERS_HOST"), peers.port(portKey), peers.value(prefix + "_AET"));
}

std::unique_ptr<DcmDataset> loadDataset(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		throw std::runtime_error("cannot read " + path);
	// getAndRemoveDataset detaches the dataset from the local file object, so it outlives it, and
	// the unique_ptr takes ownership.
	return std::unique_ptr<DcmDataset>(file.getAndRemoveDataset());
}

std::vector<std::string> makeCtSeries(int count, std::string const& patientId)
{
	std::string const dir = scratchDir("ct-series");
	std::string const first = dir + "/ct0.dcm";
	// -nb skips backup files, and -gst, -gse and -gin give the copy new study, series and SOP
	// instance UIDs. So each call starts a new study and series for this patient.
	std::string const cmd = "cp " + shellQuote(pydicomFile("CT_small.dcm")) + " " + shellQuote(first) +
		" && dcmodify -nb -gst -gse -gin -m " + shellQuote("PatientID=" + patientId) + " " + shellQuote(first);
	int rc = 0;
	runCommand(cmd, &rc);
	if (rc != 0)
		throw std::runtime_error("cannot make " + first);
	std::vector<std::string> files{first};
	// Later copies keep the first file's study and series UIDs but get a new SOP instance UID and
	// InstanceNumber i+1. For example, count 3 gives ct0, ct1 and ct2, the last two numbered 2 and
	// 3. A count of one or less yields only ct0.
	for (int i = 1; i < count; ++i)
	{
		std::string const f = dir + "/ct" + std::to_string(i) + ".dcm";
		runCommand("cp " + shellQuote(first) + " " + shellQuote(f) + " && dcmodify -nb -gin -m " +
				shellQuote("InstanceNumber=" + std::to_string(i + 1)) + " " + shellQuote(f),
			&rc);
		if (rc != 0)
			throw std::runtime_error("cannot make " + f);
		files.push_back(f);
	}
	return files;
}

std::string attribute(DcmDataset& dataset, unsigned short group, unsigned short element)
{
	OFString value;
	// The status is ignored, so a missing tag gives an empty string, and a multi-valued tag comes
	// back joined by backslashes.
	dataset.findAndGetOFStringArray(DcmTagKey(group, element), value);
	return value.c_str();
}

std::vector<std::string> valuesInFolder(std::string const& dir, std::string const& keyword)
{
	// dcmdump prints each value in square brackets. The loop below takes the text between each '['
	// and the next ']', so "(0010,0020) LO [P1]" gives P1.
	std::string const out = runCommand(
		"for f in " + shellQuote(dir) + "/*; do [ -f \"$f\" ] && dcmdump -q +P " + keyword + " \"$f\"; done");
	std::vector<std::string> values;
	for (std::size_t pos = 0; (pos = out.find('[', pos)) != std::string::npos; ++pos)
		values.push_back(out.substr(pos + 1, out.find(']', pos) - pos - 1));
	// Sorting makes the result independent of the shell's file order.
	std::sort(values.begin(), values.end());
	return values;
}

void storeOnOrthanc(Peers const& peers, std::vector<std::string> const& files)
{
	// All files go in one storescu run with calling AE "CI" and called AE "ORTHANC". stderr is
	// merged in so a failure carries the tool's diagnostics.
	std::string cmd =
		"storescu -aet CI -aec ORTHANC " + peers.value("PEERS_HOST") + " " + peers.value("ORTHANC_DICOM_PORT");
	for (auto const& f : files)
		cmd += " " + shellQuote(f);
	int rc = 0;
	std::string out = runCommand(cmd + " 2>&1", &rc);
	if (rc != 0)
		throw std::runtime_error("storescu to Orthanc failed: " + out);
}

std::vector<std::string> orthancSeriesInstances(Peers const& peers, std::string const& seriesUid)
{
	// Posts an instance-level query for one series UID to the URL given as the first argument, and
	// prints one SOPInstanceUID per line.
	std::string const script = R"(
import json, sys, urllib.request
body = json.dumps({"Level": "Instance", "Query": {"SeriesInstanceUID": sys.argv[2]}, "Expand": True}).encode()
req = urllib.request.Request(sys.argv[1] + "/tools/find", data=body, method="POST")
for i in json.load(urllib.request.urlopen(req, timeout=10)):
    print(i["MainDicomTags"]["SOPInstanceUID"])
)";
	std::istringstream in(runPython(script, {peers.value("ORTHANC_URL"), seriesUid}));
	std::vector<std::string> uids;
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			uids.push_back(line);
	std::sort(uids.begin(), uids.end());
	return uids;
}

ErrorLog::ErrorLog(Dicom::ErrorRecorder& recorder)
{
	// The handler captures this, so the log must stay alive while the recorder can still report.
	// The mutex guards against reports arriving from other threads.
	recorder.registerErrorHandler([this](Dicom::Error const& e) {
		std::lock_guard<std::mutex> lock(mutex);
		errors.push_back(e);
	});
}

std::vector<std::string> ErrorLog::messages() const
{
	// Copies the messages under the lock, so the caller gets a consistent snapshot.
	std::lock_guard<std::mutex> lock(mutex);
	std::vector<std::string> out;
	for (auto const& e : errors)
		out.push_back(e.message);
	return out;
}

SocketsOnPort socketsOnPort(unsigned int port, bool local)
{
	SocketsOnPort found;
	// Scans the process's own descriptors. local matches the port against the socket's own
	// address, otherwise against the peer's. If the folder cannot be opened, zero counts come
	// back.
	DIR* fds = ::opendir("/proc/self/fd");
	if (!fds)
		return found;
	while (dirent* entry = ::readdir(fds))
	{
		int const fd = std::atoi(entry->d_name);
		// Skips "." and "..", and the descriptor held by the directory stream itself.
		if (entry->d_name[0] == '.' || fd == ::dirfd(fds))
			continue;
		sockaddr_in own{};
		sockaddr_in peer{};
		socklen_t ownLength = sizeof(own);
		socklen_t peerLength = sizeof(peer);
		// Connected IPv4 sockets only: a listening socket has no peer.
		if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 || own.sin_family != AF_INET ||
			::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
			continue;
		if (ntohs(local ? own.sin_port : peer.sin_port) != port)
			continue;
		int noDelay = 0;
		socklen_t length = sizeof(noDelay);
		++found.count;
		// withoutDelay counts the matching sockets that have Nagle's algorithm disabled.
		if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) == 0 && noDelay != 0)
			++found.withoutDelay;
	}
	::closedir(fds);
	return found;
}

namespace {

/// Reads exactly `size` bytes unless the peer goes quiet for `seconds` or closes.
bool readFully(int fd, unsigned char* out, std::size_t size, int seconds)
{
	for (std::size_t done = 0; done < size;)
	{
		pollfd p{fd, POLLIN, 0};
		// The timeout applies to each wait for more data, not to the whole read.
		if (::poll(&p, 1, seconds * 1000) <= 0)
			return false;
		ssize_t const n = ::read(fd, out + done, size - done);
		// A read of zero means the peer closed the connection.
		if (n <= 0)
			return false;
		done += std::size_t(n);
	}
	return true;
}

std::uint32_t bigEndian(unsigned char const* p, int bytes)
{
	std::uint32_t value = 0;
	// Most significant byte first: with two bytes, {0x01, 0x00} gives 256. Callers pass two or
	// four bytes.
	for (int i = 0; i < bytes; ++i)
		value = (value << 8) | p[i];
	return value;
}

/// The maximum length sub-item (0x51) of the user information item (0x50) of an A-ASSOCIATE-RQ body.
std::uint32_t maxLengthOf(std::vector<unsigned char> const& body)
{
	// The body follows the six-byte PDU header. Each item is a type byte, a reserved byte and a
	// two-byte length, so it spans 4 + length bytes.
	constexpr std::size_t kFixedFields = 68; // protocol version .. reserved, before the variable items
	for (std::size_t at = kFixedFields; at + 4 <= body.size();)
	{
		std::size_t const length = bigEndian(&body[at + 2], 2);
		if (body[at] == 0x50)
			for (std::size_t sub = at + 4; sub + 4 <= std::min(body.size(), at + 4 + length);)
			{
				std::size_t const subLength = bigEndian(&body[sub + 2], 2);
				// Sub-item bytes 51 00 00 04 00 00 40 00 give 16384. If no such sub-item exists,
				// the function returns 0.
				if (body[sub] == 0x51 && subLength == 4 && sub + 8 <= body.size())
					return bigEndian(&body[sub + 4], 4);
				sub += 4 + subLength;
			}
		at += 4 + length;
	}
	return 0;
}

} // namespace

AssociationRequestReader::AssociationRequestReader(unsigned int port, int seconds)
	: m_seconds(seconds)
{
	// Binding and listening happen before the thread starts, so a client may connect as soon as
	// the constructor returns.
	m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int const on = 1;
	::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<std::uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listenFd, 1) != 0)
	{
		::close(m_listenFd);
		throw std::runtime_error("AssociationRequestReader: cannot listen on port " + std::to_string(port));
	}
	// The thread waits up to m_seconds for one connection, handles that single request and exits.
	m_thread = std::thread([this] {
		pollfd p{m_listenFd, POLLIN, 0};
		if (::poll(&p, 1, m_seconds * 1000) <= 0)
			return;
		int const fd = ::accept(m_listenFd, nullptr, nullptr);
		if (fd < 0)
			return;
		unsigned char header[6];
		// Type 0x01 is A-ASSOCIATE-RQ, and header bytes 2 to 5 hold the body length.
		if (readFully(fd, header, sizeof(header), m_seconds) && header[0] == 0x01)
		{
			std::vector<unsigned char> body(bigEndian(header + 2, 4));
			// A body of 1 MiB or more is not read and m_maxPdu is left unchanged, but the reject
			// is still sent.
			if (body.size() < (1u << 20) && readFully(fd, body.data(), body.size(), m_seconds))
				m_maxPdu = maxLengthOf(body);
			// A-ASSOCIATE-RJ: rejected permanently by the service user, no reason given.
			unsigned char const reject[] = {0x03, 0, 0, 0, 0, 4, 0, 1, 1, 1};
			::send(fd, reject, sizeof(reject), MSG_NOSIGNAL);
		}
		::close(fd);
	});
}

AssociationRequestReader::~AssociationRequestReader()
{
	// Joining can block for about m_seconds while the thread waits for a connection or data.
	if (m_thread.joinable())
		m_thread.join();
	::close(m_listenFd);
}

std::uint32_t AssociationRequestReader::maxPduLength()
{
	// Joining first means the thread has finished writing m_maxPdu before it is read. Later calls
	// skip the join because the thread is no longer joinable.
	if (m_thread.joinable())
		m_thread.join();
	return m_maxPdu;
}

void Gate::open()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_open = true;
	}
	// The notify comes after the lock is released, and the flag is only ever set here.
	m_opened.notify_all();
}

bool Gate::waitOpen()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	// Returns false if the gate is not opened within one minute. The predicate covers an open that
	// happened before the wait, and spurious wakeups.
	return m_opened.wait_for(lock, std::chrono::minutes(1), [this] { return m_open; });
}

} // namespace Vexaluma::Test
