# SPDX-License-Identifier: GPL-3.0-or-later
# The manual pages of both boards from one source: each docs/man/PROG.1.in
# holds what is true of the program on every board, and the lines below what
# differs, chosen by ADS1256_BOARD. The bcm2835 board (and the simulated one,
# which stands in for it) reaches the converter through /dev/mem as root; the
# kernel board through /dev/spidev0.0 and the GPIO character device, as any
# user in the spi and gpio groups, on every Pi including the Pi 5.
#
# A block is a placeholder alone on its line (@ADS1256_MAN_FILES@): it is
# replaced by whole lines of roff, or vanishes with its line when the board
# has none. Any other placeholder is replaced within its line.

if(ADS1256_BOARD STREQUAL "kernel")
  math(EXPR _khz "${ADS1256_SPI_SPEED_HZ} / 1000")
  set(ADS1256_MAN_RUN "")
  set(ADS1256_MAN_RELEASE "/dev/spidev0.0 and the GPIO lines")
  set(ADS1256_MAN_START_FAILURE "a device missing, not permitted or in use: see DIAGNOSTICS")
  set(ADS1256_MAN_SPI_CLOCK "${_khz} kHz (the controller rounds down to the next clock it can make);
chip select is GPIO 22, the controller's CE0 is not used")
  set(ADS1256_MAN_BOARD [=[
.PP
This build reaches the converter through the kernel's SPI device
.I /dev/spidev0.0
and its GPIO character device, on every Raspberry Pi, the Pi 5 included.
It needs no root: any user in the groups
.B spi
and
.B gpio
may run it.
]=])
  set(ADS1256_MAN_DIAGNOSTICS [=[
.SH DIAGNOSTICS
When the board cannot start, one line on standard error names the device
and the reason; the program then prints
.B "bcm2835 init failed  !!!"
(the GPIO chip) or
.B "SPI start failed, see the reason above !!!"
(the SPI device) and exits with status 1.
.TP
.B "bcm2835_init: Unable to open /dev/gpiochip0: Permission denied"
the user is not in the group
.B gpio
(the line goes on with how to join it). Joining takes effect at the next
login.
.TP
.B "bcm2835_init: Unable to open /dev/gpiochip0: No such file or directory (no GPIO character device)"
the kernel has no GPIO character device: use a current Raspberry Pi OS.
.TP
.B "bcm2835_init: no GPIO chip has the lines GPIO17, GPIO18 and GPIO22"
no GPIO chip carries the Raspberry Pi header's line names: not a Raspberry
Pi, or a kernel that names the lines otherwise.
.TP
.B "bcm2835_init: GPIO22 (/dev/gpiochip0 line 22) is in use by ""\fIconsumer\fP"": Device or resource busy"
another program or a device-tree overlay holds one of the converter's lines
(GPIO 17, 18 or 22): stop it, or remove the overlay. Nothing has been
touched.
.TP
.BI "bcm2835_gpio_fsel: Unable to request GPIO18 on /dev/gpiochip0: " reason
a line could not be taken as it was set up; SPI does not start.
.TP
.B "bcm2835_spi_begin: Unable to open /dev/spidev0.0: No such file or directory (enable SPI: dtparam=spi=on in config.txt, then reboot)"
SPI is not enabled.
.TP
.B "bcm2835_spi_begin: Unable to open /dev/spidev0.0: Permission denied"
the user is not in the group
.B spi
(the line goes on with how to join it).
.TP
.BI "bcm2835_spi_begin: Unable to set the mode of /dev/spidev0.0: " reason
the SPI device refused a setting. The same line names the word size in
its place, and comes from bcm2835_spi_setDataMode (the mode) and
bcm2835_spi_setClockDivider (the speed) as well; the program goes on.
.TP
.BI "bcm2835_spi_transfer: transfer on /dev/spidev0.0 failed: " reason
said once, at the first transfer that fails; every byte whose transfer
fails reads 0.
]=])
  set(ADS1256_MAN_DEVICES [=[
.TP
.I /dev/spidev0.0
SPI0 with its first chip select, the kernel's SPI device
.RB ( dtparam=spi=on
in
.IR /boot/firmware/config.txt ),
of the group
.B spi
on Raspberry Pi OS.
.TP
.I /dev/gpiochip*
the GPIO character devices, of the group
.B gpio
on Raspberry Pi OS: the program takes GPIO 17, 18 and 22 of the chip that
carries the header's lines (gpiochip0 on the Pi 1 to 4, the RP1's on the
Pi 5).
]=])
  set(ADS1256_MAN_PI5 "")
  set(ADS1256_MAN_SERVICE [=[
.PP
The service runs as a user of its own (systemd's DynamicUser) in the
groups
.B spi
and
.BR gpio ,
without any capability. It may reach no device but
.I /dev/spidev0.0
and the GPIO chips, no network and no file outside its state directory,
whose log only root reads.
]=])
else()
  set(ADS1256_MAN_RUN "sudo ")
  set(ADS1256_MAN_RELEASE "SPI0 and the peripheral mapping")
  set(ADS1256_MAN_START_FAILURE "not run as root, no bcm2835 peripherals")
  set(ADS1256_MAN_SPI_CLOCK "the core clock divided by ${ADS1256_SPI_CLOCK_DIVIDER}")
  set(ADS1256_MAN_BOARD "")
  set(ADS1256_MAN_DIAGNOSTICS "")
  set(ADS1256_MAN_DEVICES [=[
.TP
.I /dev/mem
the Pi's peripheral registers, mapped by the bcm2835 library: the program
must run as root.
]=])
  set(ADS1256_MAN_PI5 [=[
.PP
The bcm2835 library, linked into the program, does not support the
Raspberry Pi 5.
]=])
  set(ADS1256_MAN_SERVICE [=[
.PP
The service runs as root, but with no capability other than the one that
opening
.I /dev/mem
needs (CAP_SYS_RAWIO). It may reach no device but
.I /dev/mem
and
.IR /dev/gpiomem ,
no network and no file outside its state directory.
]=])
endif()

# ads1256_man_page(IN OUT): the page IN for this build's board, as OUT.
function(ads1256_man_page in out)
  file(READ ${in} _page)
  foreach(_block BOARD DIAGNOSTICS DEVICES PI5 SERVICE)
    string(REPLACE "@ADS1256_MAN_${_block}@\n" "${ADS1256_MAN_${_block}}" _page "${_page}")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${_page}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in} ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
endfunction()
