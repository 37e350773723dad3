// Resource repositories and the cipher behind enciphered resources.
#include <VexalumaFramework/Resource/Cryptography.h>
#include <VexalumaFramework/Resource/Resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

using namespace Vexaluma;
using Cypher = Cryptography::MonoCypher;

namespace {

// Each key byte is seed + 7·i, wrapped to 8 bits. Seed 1 gives 1, 8, 15, …, and seeds 1 and 2
// differ in every byte.
Cypher::Key key(std::uint8_t seed)
{
	Cypher::Key k{};
	for (std::size_t i = 0; i < k.size(); ++i)
		k[i] = static_cast<std::uint8_t>(seed + 7 * i);
	return k;
}

std::string text(ByteBuffer const& b)
{
	return std::string(b.toStringView());
}

// A repository held in memory, keyed by the path inside the repository. std::less<> lets
// string_view paths be looked up without building a std::string.
class TextRepository : public Resource::Repository
{
public:
	TextRepository(std::string name, std::map<std::string, std::string, std::less<>> files)
		: m_name(std::move(name))
		, m_files(std::move(files))
	{}
	std::string name() const override { return m_name; }
	bool contains(std::string_view path) const override { return m_files.find(path) != m_files.end(); }
	std::optional<ByteBuffer> query(std::string_view path) const override
	{
		auto it = m_files.find(path);
		if (it == m_files.end())
			return std::nullopt;
		return ByteBuffer(it->second.data(), it->second.size());
	}

private:
	std::string m_name;
	std::map<std::string, std::string, std::less<>> m_files;
};

} // namespace

TEST(Cryptography, EncipheredDataDeciphersOnlyWithTheRightKeyAndUntouchedBytes)
{
	std::string const shader = "void main() { gl_FragColor = vec4(1.0); }";
	ByteBuffer const sealed = Cypher::encrypt(ByteBufferView(std::string_view(shader)), key(1));
	// The sealed layout is nonce, then ciphertext as long as the input, then tag; nothing else is
	// added.
	ASSERT_EQ(sealed.size(), Cypher::nonceSize + shader.size() + Cypher::tagSize);
	// The plaintext must not appear anywhere in the sealed bytes.
	EXPECT_EQ(std::string_view(sealed.toStringView()).find("gl_FragColor"), std::string_view::npos);

	std::optional<ByteBuffer> const opened = Cypher::decrypt(sealed, key(1));
	ASSERT_TRUE(opened);
	EXPECT_EQ(text(*opened), shader);

	EXPECT_FALSE(Cypher::decrypt(sealed, key(2)));
	std::vector<std::uint8_t> tampered(sealed.begin(), sealed.end());
	// Flipping one bit in the fourth ciphertext byte must make decryption fail.
	tampered[Cypher::nonceSize + 3] ^= 0x01;
	EXPECT_FALSE(Cypher::decrypt(ByteBufferView(tampered.data(), tampered.size()), key(1)));
	// One byte short of nonce plus tag is too short even for an empty message, so it is refused.
	EXPECT_FALSE(Cypher::decrypt(ByteBufferView(sealed.data(), Cypher::nonceSize + Cypher::tagSize - 1), key(1)));
	EXPECT_FALSE(Cypher::decrypt(ByteBufferView(), key(1)));

	// Every encryption takes a fresh nonce.
	EXPECT_NE(text(Cypher::encrypt(ByteBufferView(std::string_view(shader)), key(1))), text(sealed));
	// Nothing in, nothing but the envelope out, and back.
	ByteBuffer const empty = Cypher::encrypt(ByteBufferView(std::string_view()), key(1));
	// An empty message still has nonce and tag, and it opens to zero bytes.
	ASSERT_TRUE(Cypher::decrypt(empty, key(1)));
	EXPECT_EQ(Cypher::decrypt(empty, key(1))->size(), 0u);
}

TEST(ResourceRepositories, LookupGoesByRepositoryNameAndEndsWithTheRepository)
{
	// The framework's own repository is always there.
	auto const builtIn = Resource::get("VexalumaGL/FixedFunctionPipeline.vert");
	ASSERT_TRUE(builtIn);
	EXPECT_NE(text(*builtIn).find("void main"), std::string::npos);

	TextRepository older("Shaders", {{"a.frag", "older a"}, {"b.frag", "older b"}});
	// Lookup splits off the first path component as the repository name: "Shaders/a.frag" asks
	// repository "Shaders" for "a.frag".
	Resource::addRepository(&older);
	{
		TextRepository newer("Shaders", {{"a.frag", "newer a"}});
		Resource::addRepository(&newer);
		Resource::addRepository(&newer); // once only
		// The later repository is asked first. For b.frag, which it lacks, the lookup falls
		// through to the older one.
		EXPECT_EQ(text(*Resource::get("Shaders/a.frag")), "newer a");
		EXPECT_EQ(text(*Resource::get("Shaders/b.frag")), "older b");
		auto const names = Resource::repositoryNames();
		EXPECT_EQ(std::count(names.begin(), names.end(), "Shaders"), 2);
		// The most recently added repository heads the name list.
		EXPECT_EQ(names.front(), "Shaders");
	} // the destructor withdraws the newer repository
	EXPECT_EQ(text(*Resource::get("Shaders/a.frag")), "older a");

	EXPECT_TRUE(Resource::contains("Shaders/b.frag"));
	// Repository names match case-sensitively.
	EXPECT_FALSE(Resource::contains("shaders/b.frag"));
	EXPECT_FALSE(Resource::get("Shaders/c.frag"));
	// A path with no repository component finds nothing.
	EXPECT_FALSE(Resource::get("b.frag"));
	Resource::removeRepository(&older);
	// Once the older repository is removed, no "Shaders" repository remains, so the lookup fails.
	EXPECT_FALSE(Resource::get("Shaders/b.frag"));
}
