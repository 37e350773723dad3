#pragma once
// What the network tests share: the private network namespace and settings file of the test process, the
// peers, client settings, fixtures made from real files, and error collection.
#include "Dicom/DicomPacsCommunication.h"

#include <Common/Peers.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DcmDataset;

namespace Vexaluma::Test {

/// A new folder for one fixture, inside this process's scratch folder, which goes away when the process ends.
std::string scratchDir(std::string const& tag);

/// Sets the persisted client settings (AE title, port of the storage SCP, time-out, profile).
void setClientSettings(std::string const& ae, unsigned int port, int timeoutSeconds = 5,
	Dicom::AnonymizationProfile profile = Dicom::AnonymizationProfile::None, std::string const& associationFile = {});

/// Client settings that Orthanc knows as a move destination (CLIENT_AET, CLIENT_PORT of the peers).
void useOrthancClientSettings(Dicom::AnonymizationProfile profile = Dicom::AnonymizationProfile::None);

/// The endpoint of a peer ("ORTHANC", "STORESCP", "CTONLY", "WLM") with the current client settings.
DicomPacsConfiguration endpoint(Peers const& peers, std::string const& prefix);

std::unique_ptr<DcmDataset> loadDataset(std::string const& path);

/// `count` copies of pydicom's CT_small.dcm in one new study and series, each with its own SOP Instance
/// UID and the given Patient ID, written into a scratch folder. Returns the file paths.
std::vector<std::string> makeCtSeries(int count, std::string const& patientId);

/// One text attribute of a dataset ("" when missing).
std::string attribute(DcmDataset& dataset, unsigned short group, unsigned short element);

/// The values of one attribute (a dcmdump keyword such as "SOPInstanceUID") in every file of a folder,
/// read with dcmdump and sorted.
std::vector<std::string> valuesInFolder(std::string const& dir, std::string const& keyword);

/// Stores the files on Orthanc with DCMTK's storescu.
void storeOnOrthanc(Peers const& peers, std::vector<std::string> const& files);

/// SOP Instance UIDs that Orthanc's REST interface lists for a series (sorted).
std::vector<std::string> orthancSeriesInstances(Peers const& peers, std::string const& seriesUid);

/// Whether every open TCP socket of this process whose own port (`local`) or peer's port is `port` sends at
/// once (Nagle's algorithm off), and how many there are.
struct SocketsOnPort
{
	std::size_t count = 0;
	std::size_t withoutDelay = 0;
};
SocketsOnPort socketsOnPort(unsigned int port, bool local);

/// A loopback listener that takes one association request, keeps the largest PDU length the caller asks
/// for, rejects the association and ends. Bounded: it gives up after `seconds`.
class AssociationRequestReader
{
public:
	AssociationRequestReader(unsigned int port, int seconds = 10);
	~AssociationRequestReader();
	/// Waits for the listener to end; the maximum length the request asked for, or 0 without one.
	std::uint32_t maxPduLength();

private:
	int m_listenFd = -1;
	int m_seconds;
	std::uint32_t m_maxPdu = 0;
	std::thread m_thread;
};

/// A gate that one thread holds others at until it opens, once. Waiting is bounded only so that a test that
/// already failed (the gate can never open) ends with a failure instead of hanging.
class Gate
{
public:
	void open();
	/// Waits until the gate is open: true when it opened, false when the bound (a minute) ran out first.
	bool waitOpen();

private:
	std::mutex m_mutex;
	std::condition_variable m_opened;
	bool m_open = false;
};

/// Collects the error records of a recorder, thread-safe.
struct ErrorLog
{
	explicit ErrorLog(Dicom::ErrorRecorder& recorder);
	std::vector<std::string> messages() const;

	mutable std::mutex mutex;
	std::vector<Dicom::Error> errors;
};

} // namespace Vexaluma::Test
