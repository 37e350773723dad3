#include "NetworkSupport.h"

#include "Dicom/DicomPluginSettings.h"

#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctk.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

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
	auto& peers = Peers::require({"orthanc"});
	setClientSettings(peers.value("CLIENT_AET"), static_cast<unsigned>(peers.port("CLIENT_PORT")), 5, profile);
}

DicomPacsConfiguration endpoint(Peers const& peers, std::string const& prefix)
{
	std::string const portKey = prefix == "ORTHANC" ? "ORTHANC_DICOM_PORT" : prefix + "_PORT";
	return DicomPacsConfiguration(peers.value("PEERS_HOST"), peers.port(portKey), peers.value(prefix + "_AET"));
}

std::unique_ptr<DcmDataset> loadDataset(std::string const& path)
{
	DcmFileFormat file;
	if (file.loadFile(path.c_str()).bad())
		throw std::runtime_error("cannot read " + path);
	return std::unique_ptr<DcmDataset>(file.getAndRemoveDataset());
}

std::vector<std::string> makeCtSeries(int count, std::string const& patientId)
{
	std::string const dir = scratchDir("ct-series");
	std::string const first = dir + "/ct0.dcm";
	std::string const cmd = "cp " + shellQuote(pydicomFile("CT_small.dcm")) + " " + shellQuote(first) +
		" && dcmodify -nb -gst -gse -gin -m " + shellQuote("PatientID=" + patientId) + " " + shellQuote(first);
	int rc = 0;
	runCommand(cmd, &rc);
	if (rc != 0)
		throw std::runtime_error("cannot make " + first);
	std::vector<std::string> files{first};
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
	dataset.findAndGetOFStringArray(DcmTagKey(group, element), value);
	return value.c_str();
}

std::vector<std::string> valuesInFolder(std::string const& dir, std::string const& keyword)
{
	std::string const out = runCommand(
		"for f in " + shellQuote(dir) + "/*; do [ -f \"$f\" ] && dcmdump -q +P " + keyword + " \"$f\"; done");
	std::vector<std::string> values;
	for (std::size_t pos = 0; (pos = out.find('[', pos)) != std::string::npos; ++pos)
		values.push_back(out.substr(pos + 1, out.find(']', pos) - pos - 1));
	std::sort(values.begin(), values.end());
	return values;
}

void storeOnOrthanc(Peers const& peers, std::vector<std::string> const& files)
{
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
	recorder.registerErrorHandler([this](Dicom::Error const& e) {
		std::lock_guard<std::mutex> lock(mutex);
		errors.push_back(e);
	});
}

std::vector<std::string> ErrorLog::messages() const
{
	std::lock_guard<std::mutex> lock(mutex);
	std::vector<std::string> out;
	for (auto const& e : errors)
		out.push_back(e.message);
	return out;
}

} // namespace Vexaluma::Test
