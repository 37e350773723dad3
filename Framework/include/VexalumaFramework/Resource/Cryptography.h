#pragma once
// Authenticated symmetric encryption of small resources (XChaCha20-Poly1305).
#include <VexalumaFramework/Core/ByteBuffer.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Vexaluma::Cryptography {

struct MonoCypher
{
	using Key = std::array<std::uint8_t, 32>;
	static constexpr std::size_t nonceSize = 24;
	static constexpr std::size_t tagSize = 16;

	/// Enciphers `plain` with a fresh random nonce. Layout: 24-byte nonce | ciphertext | 16-byte tag.
	static ByteBuffer encrypt(ByteBufferView plain, Key const& key);
	/// Deciphers what encrypt made; nothing when the data is too short, or the key or the data is wrong
	/// (the tag does not verify).
	static std::optional<ByteBuffer> decrypt(ByteBufferView data, Key const& key);
	/// A key written as 64 hexadecimal digits (either case); nothing for any other text.
	static std::optional<Key> keyFromHex(std::string_view hex);
};

} // namespace Vexaluma::Cryptography
