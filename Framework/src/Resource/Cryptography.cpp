/*
 * Encrypts and decrypts buffers with libsodium's XChaCha20-Poly1305 AEAD, laid out as nonce, then
 * ciphertext, then tag. The static_asserts tie the class constants to the library's sizes.
 */
#include <VexalumaFramework/Resource/Cryptography.h>

#include <VexalumaFramework/Core/String.h>

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace Vexaluma::Cryptography {

namespace {
static_assert(MonoCypher::nonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(MonoCypher::tagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(std::tuple_size<MonoCypher::Key>::value == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

void ensureSodium()
{
	// sodium_init is safe to call more than once and from several threads.
	if (sodium_init() < 0)
		throw std::runtime_error("libsodium could not be initialised");
}
} // namespace

// A fresh random nonce is drawn on each call, so the same input encrypts differently each time. A
// 10-byte input yields nonceSize + 10 + tagSize bytes.
ByteBuffer MonoCypher::encrypt(ByteBufferView plain, Key const& key)
{
	ensureSodium();
	std::vector<std::uint8_t> out(nonceSize + plain.size + tagSize);
	randombytes_buf(out.data(), nonceSize);
	unsigned long long written = 0;
	crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + nonceSize, &written,
		static_cast<unsigned char const*>(plain.data), plain.size, nullptr, 0, nullptr, out.data(), key.data());
	out.resize(nonceSize + static_cast<std::size_t>(written));
	return ByteBuffer(std::move(out));
}

// Returns nullopt for null or too-short input, and when authentication fails because of an altered
// byte or the wrong key. No partial plaintext is returned.
std::optional<ByteBuffer> MonoCypher::decrypt(ByteBufferView data, Key const& key)
{
	if (!data.data || data.size < nonceSize + tagSize)
		return std::nullopt;
	ensureSodium();
	auto const* bytes = static_cast<unsigned char const*>(data.data);
	std::vector<std::uint8_t> plain(data.size - nonceSize - tagSize);
	unsigned long long written = 0;
	if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, bytes + nonceSize,
			data.size - nonceSize, nullptr, 0, bytes, key.data()) != 0)
		return std::nullopt;
	plain.resize(static_cast<std::size_t>(written));
	return ByteBuffer(std::move(plain));
}

// Needs exactly two hex digits per key byte, high digit first, so "a0" gives 160. Any other length
// or a non-hex digit gives nullopt.
std::optional<MonoCypher::Key> MonoCypher::keyFromHex(std::string_view hex)
{
	Key key{};
	if (hex.size() != key.size() * 2)
		return std::nullopt;
	for (std::size_t i = 0; i < key.size(); ++i)
	{
		int const hi = String::hexDigitValue(hex[2 * i]);
		int const lo = String::hexDigitValue(hex[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return std::nullopt;
		key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
	}
	return key;
}

} // namespace Vexaluma::Cryptography
