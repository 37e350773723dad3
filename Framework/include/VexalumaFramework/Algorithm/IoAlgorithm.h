#pragma once
// Base of the algorithms that read data from a location or write data to one.
#include <VexalumaFramework/Algorithm/Algorithm.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <string>
#include <vector>

namespace Vexaluma {

class IoAlgorithm : public Algorithm
{
public:
	enum IoMode : int
	{
		Read = 0,
		Write = 1
	};
	/// Location kinds an IO algorithm may declare (the meaning is the algorithm's; 0 means none given).
	enum LocationKind : int
	{
		NoLocation = 0,
		FileLocation = 1,
		FolderLocation = 2,
		BrowserLocation = 3,
		AnyLocation = 4
	};

	IoAlgorithm(IoMode mode, int defaultSupportedLocations);
	~IoAlgorithm() override;

	/// Key "location" (text). Missing keys leave the location unchanged; null does nothing.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	virtual IoMode ioMode() const;
	/// File extensions (lower case, without the dot) the algorithm reads or writes; empty: any.
	virtual std::vector<std::string> supportedFileExtensions() const;
	virtual std::string suggestedSaveFileName() const;
	/// True when the path exists and its extension is among supportedFileExtensions() (or that list is empty).
	virtual bool canLoad(Filesystem::Path const& path) const;
	/// True when the last run did not succeed (status other than 0, including "not run yet"); the status goes
	/// into *code when given.
	virtual bool fail(int* code) const;
	virtual int supportedLocations() const;
	virtual void setLocation(std::string const& location);
	virtual std::string location() const;

	/// Configures the algorithm from the global settings block named after its factory id, when there is one.
	void configureFromGlobalSettings();

private:
	IoMode m_ioMode;
	int m_supportedLocations;
	std::string m_location;
};

} // namespace Vexaluma
