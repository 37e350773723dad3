// Endpoint records and pacs URLs; needs no peer.
#include "NetworkSupport.h"

#include "Dicom/DicomPacsCommunication.h"

#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Filesystem::Url;

namespace {

// One row of the fromUri table: the URL given, the host, port and called AE title expected back,
// and whether the record should count as valid. Client fields are not in the row because they are
// checked against the settings instead.
struct UriCase
{
	char const* url;
	char const* host;
	std::uint32_t port;
	char const* ae;
	bool valid;
};

} // namespace

TEST(PacsUrl, FromUriReadsHostPortAndCalledAeAndTakesClientFieldsFromSettings)
{
	// These client settings are set first, so every record parsed below must carry exactly these
	// values whatever its URL. The call at the end of the test puts back the values the other
	// tests expect.
	VT::setClientSettings("MYCLIENT", 11113, 7, Dicom::AnonymizationProfile::Relaxed, "/etc/some.cfg");
	UriCase const cases[] = {
		{"pacs://pacs1:11112/ARCHIVE", "pacs1", 11112, "ARCHIVE", true},
		{"pacs://127.0.0.1:14242/ORTHANC?study=1.2&series=3.4#5.6", "127.0.0.1", 14242, "ORTHANC", true},
		{"pacs://pacs1:11112/", "pacs1", 11112, "", false}, // "/" alone: no AE title
		{"pacs://pacs1:11112", "pacs1", 11112, "", false}, // no path at all
		{"pacs://pacs1/ARCHIVE", "pacs1", 0, "ARCHIVE", true}, // no port: still valid, port not checked
		{"file:///data/ct.dcm", "", 0, "", false}, // other schemes give the default record
	};
	for (auto const& c : cases)
	{
		// SCOPED_TRACE labels each failure with its URL, so a failing row can be told apart from
		// the others.
		SCOPED_TRACE(c.url);
		auto const cfg = DicomPacsConfiguration::fromUri(Url(c.url));
		EXPECT_EQ(cfg.hostname, c.host);
		EXPECT_EQ(cfg.port, c.port);
		EXPECT_EQ(cfg.ae, c.ae);
		EXPECT_EQ(cfg.isValid(), c.valid);
		EXPECT_EQ(cfg.clientAe, "MYCLIENT");
		EXPECT_EQ(cfg.clientPort, 11113u);
		EXPECT_EQ(cfg.clientConfiguration, "/etc/some.cfg");
		EXPECT_EQ(cfg.connectionTimeout, 7);
		EXPECT_EQ(cfg.anonymizationProfile, Dicom::AnonymizationProfile::Relaxed);
	}
	VT::setClientSettings("VXLDCMCLIENT", 104, 10);
}

TEST(PacsUrl, SettingsChangesDoNotReachRecordsMadeBefore)
{
	VT::setClientSettings("FIRST", 2000, 3);
	// Client fields are copied into a record when it is built. The later settings change therefore
	// leaves `before` as it was, and the two records differ even though host, port and AE are the
	// same.
	DicomPacsConfiguration const before("h", 1, "AE");
	VT::setClientSettings("SECOND", 3000, 4);
	DicomPacsConfiguration const after("h", 1, "AE");
	EXPECT_EQ(before.clientAe, "FIRST");
	EXPECT_EQ(before.clientPort, 2000u);
	EXPECT_EQ(after.clientAe, "SECOND");
	EXPECT_NE(before, after);
	VT::setClientSettings("VXLDCMCLIENT", 104, 10);
}

TEST(PacsUrl, EqualityComparesEveryField)
{
	DicomPacsConfiguration const base = DicomPacsConfiguration::fromUri(Url("pacs://pacs1:11112/ARCHIVE"));
	EXPECT_EQ(base, DicomPacsConfiguration::fromUri(Url("pacs://pacs1:11112/ARCHIVE")));
	// Each lambda changes exactly one field. If a field is left out of operator==, the "field i"
	// message shows which one.
	std::vector<std::function<void(DicomPacsConfiguration&)>> const changes{
		[](auto& c) { c.hostname = "pacs2"; },
		[](auto& c) { c.port = 11113; },
		[](auto& c) { c.ae = "ARCHIVE2"; },
		[](auto& c) { c.clientPort = 1; },
		[](auto& c) { c.clientAe = "X"; },
		[](auto& c) { c.clientConfiguration = "x.cfg"; },
		[](auto& c) { c.connectionTimeout = 99; },
		[](auto& c) { c.anonymizationProfile = Dicom::AnonymizationProfile::Strict; },
	};
	for (std::size_t i = 0; i < changes.size(); ++i)
	{
		// A fresh copy for each change keeps the other edits out, so only one field ever differs
		// from base.
		DicomPacsConfiguration changed = base;
		changes[i](changed);
		EXPECT_NE(base, changed) << "field " << i;
	}
}

TEST(PacsUrl, ToStringAndGenerateUri)
{
	VT::setClientSettings("VXLDCMCLIENT", 104, 10);
	DicomPacsConfiguration const cfg("pacs1", 11112, "ARCHIVE");
	EXPECT_EQ(cfg.toString(false), "DicomPacsConfiguration(pacs1:11112, AE: ARCHIVE)");
	// toString(true) adds the client AE and port, which are the settings made at the start of this
	// test.
	EXPECT_EQ(cfg.toString(true), "DicomPacsConfiguration(pacs1:11112, AE: ARCHIVE, Client: VXLDCMCLIENT:104)");

	struct Case
	{
		Dicom::Utils::UrlQueries queries;
		char const* expected;
	} const cases[] = {
		{{"1.2.3", "4.5.6", "7.8.9"}, "pacs://pacs1:11112/ARCHIVE?study=1.2.3&series=4.5.6#7.8.9"},
		{{"1.2.3", "", ""}, "pacs://pacs1:11112/ARCHIVE?study=1.2.3&series="},
		{{"", "", ""}, "pacs://pacs1:11112/ARCHIVE?study=&series="},
	};
	for (auto const& c : cases)
	{
		// The expected strings show the layout. Study and series always appear in the query, even
		// when empty. The instance goes in the fragment and is left out when empty.
		Url const url = cfg.generateUri(c.queries);
		EXPECT_EQ(url.string(), c.expected);
		// The URL leads back to the same endpoint and the same selectors.
		EXPECT_EQ(DicomPacsConfiguration::fromUri(url), cfg);
		// Each generated URL must parse back to an equal record and to the same three selectors.
		EXPECT_EQ(Dicom::Utils::parseUrlQueries(url), c.queries);
	}

	// A negative port is kept as its unsigned 32-bit value (no URL can carry it: ports end at 65535).
	DicomPacsConfiguration const negative("h", -1, "AE");
	// -1 stored as an unsigned 32-bit value wraps to 2^32 - 1 = 4294967295.
	EXPECT_EQ(negative.port, 4294967295u);
	EXPECT_EQ(negative.toString(false), "DicomPacsConfiguration(h:4294967295, AE: AE)");
}

TEST(PacsUrl, GenerateUriOfDatasetSelectsItsStudySeriesAndInstance)
{
	DicomPacsConfiguration const cfg("127.0.0.1", 14242, "ORTHANC");
	auto ct = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
	// Tags (0020,000D), (0020,000E) and (0008,0018) are the Study, Series and SOP Instance UIDs of
	// the sample file.
	std::string const expected = "pacs://127.0.0.1:14242/ORTHANC?study=" + VT::attribute(*ct, 0x0020, 0x000D) +
		"&series=" + VT::attribute(*ct, 0x0020, 0x000E) + "#" + VT::attribute(*ct, 0x0008, 0x0018);
	EXPECT_EQ(cfg.generateUri(*ct).string(), expected);
	// Generating twice from the same dataset must give equal Urls.
	EXPECT_EQ(cfg.generateUri(*ct), cfg.generateUri(*ct));

	DcmDataset empty;
	// A dataset without those tags gives empty selectors, in the same form as the all-empty query
	// case.
	EXPECT_EQ(cfg.generateUri(empty).string(), "pacs://127.0.0.1:14242/ORTHANC?study=&series=");
}

// Every suite of this executable must be listed in area.cmake, or ctest never runs it.
TEST(PacsUrl, EverySuiteIsRegisteredWithCtest)
{
	std::ifstream in(VT::sourcePath("Tests/DicomNetwork/area.cmake"));
	std::stringstream text;
	text << in.rdbuf();
	std::smatch m;
	std::string const all = text.str();
	// The group captures the text after the macro name up to the first closing parenthesis. That
	// text is then split on whitespace into the set of listed names.
	ASSERT_TRUE(std::regex_search(all, m, std::regex("VEXALUMA_AREA_SUITES([^)]*)\\)")));
	std::set<std::string> listed;
	std::istringstream words(m[1].str());
	for (std::string w; words >> w;)
		listed.insert(w);
	auto const* unit = ::testing::UnitTest::GetInstance();
	// The loop covers all suites linked into this executable, this one included.
	for (int i = 0; i < unit->total_test_suite_count(); ++i)
		EXPECT_TRUE(listed.count(unit->GetTestSuite(i)->name()))
			<< unit->GetTestSuite(i)->name() << " is missing in area.cmake";
}
