// The modality worklist query against DCMTK's wlmscpfs, compared with findscu -W.
#include "NetworkSupport.h"

#include "Dicom/DicomModalityWorklist.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Dicom::ModalityWorklist;
using Vexaluma::Test::Peers;

// The minimal request is checked by shape alone: 23 top-level attributes, 7 in the first Scheduled
// Procedure Step item, and every other attribute left empty so that the provider fills it in.
TEST(Worklist, MinimalRequestAsksForTheWorklistAttributes)
{
	auto a = ModalityWorklist::createMinimalRequest();
	auto b = ModalityWorklist::createMinimalRequest();
	ASSERT_TRUE(a && b);
	// Each call must build a new dataset, so a caller can change one request without changing
	// another.
	EXPECT_NE(a.get(), b.get());
	EXPECT_EQ(a->card(), 23u);
	DcmItem* step = nullptr;
	ASSERT_TRUE(a->findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0).good());
	EXPECT_EQ(step->card(), 7u);
	for (unsigned long i = 0; i < a->card(); ++i)
	{
		DcmElement* e = a->getElement(i);
		if (e->getTag() != DCM_ScheduledProcedureStepSequence)
		{
			// The tag name is added to the failure message to show which attribute carried a
			// value.
			EXPECT_EQ(e->getLength(), 0u) << DcmTag(e->getTag()).getTagName();
		}
	}
	EXPECT_TRUE(a->tagExists(DCM_ReferencedPatientSequence));
	EXPECT_FALSE(a->tagExists(DCM_SpecificCharacterSet));
	// Both requests have the same content.
	std::ostringstream da, db;
	// Printing both requests compares their whole content, sequence items included, as one string.
	a->print(da);
	b->print(db);
	EXPECT_EQ(da.str(), db.str());
}

TEST(Worklist, GivesTheItemsFindscuGives)
{
	auto& peers = Peers::require({"wlmscpfs"});
	VT::setClientSettings("VXLDCMCLIENT", 14298, 5);
	auto query = ModalityWorklist::createMinimalRequest();
	ASSERT_TRUE(query);
	VT::LogCapture log(Log::Level::Error);
	auto const items = ModalityWorklist::getWorklist(VT::endpoint(peers, "WLM"), *query, nullptr);
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM"), 0u);

	std::string const dir = VT::scratchDir("wl");
	std::string const queryFile = dir + "/query.dcm";
	// The same query is saved to a file so that findscu -W sends exactly what getWorklist sent,
	// and the two answers can then be compared by Patient ID.
	ASSERT_TRUE(query->saveFile(queryFile.c_str(), EXS_LittleEndianExplicit).good());
	int rc = 0;
	std::string out = VT::runCommand("mkdir -p " + dir + "/out && findscu -W -X -od " + dir +
			"/out -aet CI -aec WLM 127.0.0.1 " + peers.value("WLM_PORT") + " " + queryFile + " 2>&1",
		&rc);
	auto const expected = VT::valuesInFolder(dir + "/out", "PatientID");
	// Requiring at least two items stops an empty worklist on both sides from passing; on failure
	// the findscu output is printed.
	ASSERT_GE(expected.size(), 2u) << out;

	std::vector<std::string> ids;
	for (auto const& item : items)
		ids.push_back(VT::attribute(*item, 0x0010, 0x0020));
	// Sorting keeps the comparison from depending on the order in which the answers arrive.
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(ids, expected);
}

TEST(Worklist, UnreachableProviderGivesNothingAndLogs)
{
	VT::setClientSettings("VXLDCMCLIENT", 14298, 2);
	auto query = ModalityWorklist::createMinimalRequest();
	VT::LogCapture log(Log::Level::Error);
	// Nothing listens on port 1, so the association fails; the call still returns an empty list
	// and logs a "could not associate" error.
	auto const items = ModalityWorklist::getWorklist(DicomPacsConfiguration("127.0.0.1", 1, "NOBODY"), *query, nullptr);
	EXPECT_TRUE(items.empty());
	EXPECT_GE(log.count(Log::Level::Error, "DICOM", "failed: could not associate"), 1u);
}
