#version 330 core
// Draws the overlay bits of a 2D image: every set bit of the overlay texture in the annotation's colour,
// everything else transparent.
uniform sampler2D overlay;
uniform vec3 color;
in vec2 v_texCoord;
out vec4 fragColor;

void main()
{
	// An 8-bit texture holds the bits 0 and 1 as 0 and 1/255.
	if (texture(overlay, v_texCoord).r <= 0.0)
		discard;
	fragColor = vec4(color, 1.0);
}
