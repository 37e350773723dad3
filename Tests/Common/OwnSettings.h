#pragma once
// A test fixture with a settings store of its own: the plug-in settings a test changes (the pseudonymisation
// profile, for one) stay in a file of its scratch folder, and the previous store is put back after the test.
#include "Common/ScratchDir.h"

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomPluginSettings.h>

#include <VexalumaFramework/Config/GlobalSettings.h>

#include <gtest/gtest.h>

namespace Vexaluma::Test {

class OwnSettings : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_previous = GlobalSettings::storageFile();
		GlobalSettings::setStorageFile(m_settingsDir.file("settings.json"));
	}
	void TearDown() override { GlobalSettings::setStorageFile(m_previous); }

	static void setProfile(Dicom::AnonymizationProfile profile)
	{
		DicomPluginSettings settings;
		settings.p_anonymisePatients = profile;
	}

	ScratchDir m_settingsDir{"settings"};
	Filesystem::Path m_previous;
};

} // namespace Vexaluma::Test
