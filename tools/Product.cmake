# The facts of the program that more than one part of the tree needs: its name and id, its sound
# stream, and the figures its outputs are built with. They are said here once. The build makes
# of them a header for the code (qv_product.h, target qv_product) and a file for the end-to-end
# judge (product_figures.json), so that the judge always judges the program by the figures it
# was built with.
set(QUORVEL_APP_ID "org.quorvel.Quorvel" CACHE STRING "Reverse-DNS application id")
set(QV_APP_NAME "Quorvel")
set(QV_STREAM_NAME "Robot sounds")
# The stream names no role: the servers keep a stream's volume under its role before anything
# else, and as an event sound it would share the one volume of every system sound.
set(QV_STREAM_ROLE "")

# The sound server's own stream: how much it keeps queued, and how much the server asks for at a
# time; it rests after this much silence.
set(QV_PULSE_QUEUE_MS 100)
set(QV_PULSE_REQUEST_MS 2)
set(QV_PULSE_REST_AFTER_MS 1000)
# A rewrite begins this far past where the server was found to read, beyond what it learned.
set(QV_REWRITE_LEAD_US 2000)
# Through SDL: its period and the queue asked of PulseAudio, with a real-time sound thread
# (shallow) and without (deep); PipeWire's default quantum, its period on SDL's PipeWire driver.
set(QV_SDL_SHALLOW_PERIOD 256)
set(QV_SDL_SHALLOW_PULSE_MS 50)
set(QV_SDL_DEEP_PERIOD 512)
set(QV_SDL_DEEP_PULSE_MS 60)
set(QV_PIPEWIRE_QUANTUM 1024)
# A sound cut off fades out over this long.
set(QV_FADE_US 4000)

set(QV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qv_product.h.in ${QV_GENERATED_DIR}/qv_product.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/product_figures.json.in ${QV_GENERATED_DIR}/product_figures.json @ONLY)
add_library(qv_product INTERFACE)
target_include_directories(qv_product INTERFACE ${QV_GENERATED_DIR})
