#pragma once
// The plug-in's resource repository "VexalumaDicom": the fragment shader of the DICOM overlay annotation, kept
// enciphered inside the library and deciphered on request.
#include <VexalumaFramework/Core/ByteBuffer.h>
#include <VexalumaFramework/Resource/Cryptography.h>
#include <VexalumaFramework/Resource/Resource.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Vexaluma {

class Repository_VexalumaDicom : public Resource::Repository
{
public:
	/// The application setting (block "Vexaluma::Settings") that holds the cipher key as 64 hex digits.
	static constexpr char const* keySettingName = "dicomResourceKey";

	/// Reads the key from the setting; a setting that is not 64 hex digits leaves an all-zero key, which
	/// deciphers nothing.
	Repository_VexalumaDicom();
	~Repository_VexalumaDicom() override;

	std::string name() const override; ///< "VexalumaDicom"
	bool contains(std::string_view path) const override;
	std::optional<ByteBuffer> query(std::string_view path) const override;

	/// The key the build enciphered the resources with (the setting's default), as 64 hex digits.
	static std::string defaultKeyHex();

private:
	std::unordered_map<std::string, std::vector<ByteBufferView>> m_resources;
	Cryptography::MonoCypher::Key m_key{};
};

} // namespace Vexaluma
