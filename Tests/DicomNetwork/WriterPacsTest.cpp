// The standalone writer's PACS output against DCMTK's storescp.
#include "NetworkSupport.h"

#include "Dicom/DicomWriter.h"

#include <Common/TestData.h>

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <set>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::Peers;

// Every slice of a CT volume reaches the PACS as its own instance, in the writer's transfer syntax.
TEST(PacsStore, TheStandaloneWriterSavesEverySliceOnThePacs)
{
	auto& peers = Peers::require({"storescp"});
	VT::setClientSettings("VXLDCMCLIENT", 14299, 5);
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(
		std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::Int16, 8, 6, 3, 1)))));
	set.setModality(Data::Modality::CT);

	auto const before = VT::valuesInFolder(peers.value("STORESCP_DIR"), "SOPInstanceUID");
	DicomWriter writer(&set, DicomWriter::Folder);
	writer.setCompression(DicomWriter::LittleEndianExplicit);
	Dicom::ErrorRecorder sink;
	VT::ErrorLog errors(sink);
	writer.forwardErrors(&sink);
	ASSERT_TRUE(writer.save("pacs://127.0.0.1:" + peers.value("STORESCP_PORT") + "/STORESCP"))
		<< ::testing::PrintToString(errors.messages());

	std::set<std::string> sent;
	for (auto const& pair : writer.datasets())
		sent.insert(VT::attribute(*pair.dataset, 0x0008, 0x0018));
	auto const afterValues = VT::valuesInFolder(peers.value("STORESCP_DIR"), "SOPInstanceUID");
	std::set<std::string> received(afterValues.begin(), afterValues.end());
	for (auto const& uid : before)
		received.erase(uid);
	EXPECT_EQ(received, sent);
	EXPECT_EQ(sent.size(), 3u);
}
