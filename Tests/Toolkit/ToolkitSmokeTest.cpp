// The DICOM toolkit as Debian ships it: an external data dictionary that must be found at run time.
// Without it every tag is "Unknown Tag & Data" and every VR of an implicit-VR file is UN.
#include "Common/TestData.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

TEST(Toolkit, ExternalDataDictionaryNamesTagsOfAFileReadFromDisk)
{
	ASSERT_TRUE(dcmDataDict.isDictionaryLoaded());

	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(Vexaluma::Test::pydicomFile("MR_small_implicit.dcm").c_str()).good());
	DcmElement* element = nullptr;
	ASSERT_TRUE(file.getDataset()->findAndGetElement(DcmTagKey(0x0008, 0x0016), element).good());
	DcmTag tag = element->getTag();
	EXPECT_STREQ(tag.getTagName(), "SOPClassUID");
	// Implicit VR: the VR comes from the dictionary alone.
	EXPECT_EQ(tag.getEVR(), EVR_UI);
}
